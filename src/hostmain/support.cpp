/*
 * Runs the host's side of a support session over a connection that this PC dials itself.
 * RunSupport reads and checks the package, opens a desk as the host does, installs the question
 * for the person, then goes round the package's hubs until its context ends. A hub that accepts
 * the dial is handed to WaitAtHub, which blocks until an attach message, gives the socket to the
 * host's connection handler and returns when the session or the connection is over. Later steps
 * rely on what ParseSupportPackage has checked.
 */
#include "hostmain/support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "base/options.h"
#include "base/paths.h"
#include "base/strings.h"
#include "hostmain/ask.h"
#include "hostmain/desk.h"
#include "monitors/monitors.h"
#include "net/client.h"

namespace orvane::hostmain {
namespace {

// Given to each dial as its limit, so a silent hub does not hold up the next one in the list for
// long.
constexpr auto kDialLimit = std::chrono::seconds(10);
// The hub pings every 20 s: three missed pings and the hub is taken for lost.
constexpr auto kHubSilence = std::chrono::seconds(60);
// In bytes: ReadPackageFile accepts a file of exactly 65536 and refuses one of 65537.
constexpr size_t kMaxPackage = 64 * 1024;

// Upper case fails, so a caller that wants to accept it lowers the text first.
bool IsLowerHex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A missing key and a null one give the same error. An empty text passes, and the caller decides
// what it means: an error for the name, a default for the helper.
Result<std::string> TextKey(const Json& obj, std::string_view key) {
  const Json* v = json::Find(obj, key);
  if (!v || v->is_null()) return Errorf("support.json has no %q", std::string(key));
  if (!v->is_string()) return Errorf("support.json: %q is not a text", std::string(key));
  return v->get<std::string>();
}

// Waits at the hub until it attaches a viewer, then runs the host's side of the conversation.
// Returns when the hub is lost or the session is over.
void WaitAtHub(const Context& ctx, host::Host& h, const std::shared_ptr<net::DialedWS>& ws,
               const std::string& hub) {
  for (;;) {
    // Each read gets a new timeout, so any message restarts the 60 seconds, not just a ping.
    Context quiet = Context::WithTimeout(ctx, kHubSilence);
    auto m = ws->Read(quiet);
    if (!m) {
      // The read also fails when ctx itself has ended; that is the program stopping, not a lost
      // hub, so it is not logged.
      if (!ctx.Done()) log::Printf("support: lost the connection to %s: %v", hub, m.error());
      return;
    }
    auto msg = json::ParseObject(*m);
    // The type stays empty when the message is no object or its "t" is missing or not a text; the
    // loop then passes over it as it does a ping.
    std::string t = msg && json::Find(*msg, "t") && json::Find(*msg, "t")->is_string()
                        ? json::Find(*msg, "t")->get<std::string>()
                        : std::string();
    if (t != "attach") continue;  // pings, and anything else before a helper comes
    log::Printf("support: a helper is connecting");
    h.handleConn(ctx, ws, hub, std::nullopt);
    log::Printf("support: the helper's session ended");
    return;
  }
}

// The file's content, read no further than a package can be long.
Result<std::string> ReadPackageFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Errorf("read %s: %v", path, std::string(std::strerror(errno)));
  // One byte more than allowed is enough to tell a file that is too long without reading the rest
  // of it.
  std::string text(kMaxPackage + 1, '\0');
  size_t n = std::fread(text.data(), 1, text.size(), f);
  std::fclose(f);
  if (n > kMaxPackage) return Errorf("%s is too long for a support package", path);
  text.resize(n);
  return text;
}

}  // namespace

Result<SupportPackage> ParseSupportPackage(std::string_view text) {
  Json j = ORV_TRY_WRAP(json::ParseObject(text), "support.json");
  SupportPackage p;
  p.name = TrimSpace(ORV_TRY(TextKey(j, "name")));
  if (p.name.empty()) return Fail("support.json: \"name\" is empty");
  p.helper = TrimSpace(ORV_TRY(TextKey(j, "helper")));
  if (p.helper.empty()) p.helper = "Your helper";
  const Json* hubs = json::Find(j, "hubs");
  if (!hubs || hubs->is_null() || (hubs->is_array() && hubs->empty())) {
    return Fail(
        "support.json lists no address of the helper's PC (it was made on a PC without a "
        "network address): ask for a new one");
  }
  if (!hubs->is_array()) return Fail("support.json: \"hubs\" is not a list");
  for (const Json& hub : *hubs) {
    if (!hub.is_string()) return Fail("support.json: \"hubs\" holds something other than text");
    std::string url = hub.get<std::string>();
    // HubURL can fail only on the hub, so any token will do for this check. One bad hub refuses
    // the whole package.
    ORV_TRY_WRAP(HubURL(url, "x"), "support.json");
    p.hubs.push_back(url);
  }
  // Trimmed and lowered before the check, so a fingerprint in capitals is accepted. The token
  // below is taken as it stands, and a space or capital in it fails.
  p.fingerprint = AsciiLower(TrimSpace(ORV_TRY(TextKey(j, "fingerprint"))));
  if (!IsLowerHex(p.fingerprint, 64))
    return Fail("support.json: \"fingerprint\" is not a SHA-256 fingerprint");
  p.token = ORV_TRY(TextKey(j, "token"));
  if (!IsLowerHex(p.token, 48)) return Fail("support.json: \"token\" is not a support token");
  return p;
}

// After the scheme, a hub helper-pc:8443/ loses its trailing slash and with token abc ends up as
// helper-pc:8443/support/hub?token=abc. A path, query, fragment, user part or space is refused.
// The token is inserted unescaped, which works because ParseSupportPackage lets only hexadecimal
// digits through.
Result<std::string> HubURL(std::string_view hub, std::string_view token) {
  constexpr std::string_view kScheme = "https://";
  if (hub.substr(0, kScheme.size()) != kScheme)
    return Errorf("hub %q is not an https address", std::string(hub));
  std::string_view rest = hub.substr(kScheme.size());
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos)
    return Errorf("hub %q is not an address of a PC", std::string(hub));
  return "wss://" + std::string(rest) + "/support/hub?token=" + std::string(token);
}

std::chrono::milliseconds RetryDelay(int failures) {
  if (failures <= 0) return std::chrono::seconds(1);
  if (failures == 1) return std::chrono::seconds(2);
  return std::chrono::seconds(5);
}

Result<> RunSupport(const std::vector<std::string>& args) {
  std::string data, input = "real";
  auto config_dir = paths::UserConfigDir();
  data = config_dir ? files::Join(*config_dir, "OrvaneSupport") : "OrvaneSupport";
  OptionSet set("support");
  set.Text("data", &data, "data folder of the support program (settings, log)");
  set.Text("input", &input, "real = inject the helper's input, fake = only log it (tests)");
  std::vector<std::string> rest = ORV_TRY(set.Parse(args));
  if (rest.size() != 1) return Fail("usage: orvane-remote support [options] support.json");

  // The package is read and checked before the data folder is made, so a bad one leaves no folder
  // behind.
  std::string text = ORV_TRY(ReadPackageFile(rest[0]));
  SupportPackage pkg = ORV_TRY_WRAP(ParseSupportPackage(text), rest[0]);

  ORV_TRY(files::MakeDirs(data, 0700));
  monitors::SetDPIAware();
  std::shared_ptr<config::Config> cfg = ORV_TRY(config::LoadConfig(data));
  {
    // The helper's viewer shows this PC under the person's name.
    std::lock_guard lock(*cfg);
    cfg->Name = pkg.name;
  }
  Desk desk = ORV_TRY(OpenDesk(HostSetup{data, input == "fake"}, cfg));
  auto h = desk.host;
  // ORVANE_SUPPORT_ASK=terminal asks at the terminal even where a window could show.
  const char* ask = std::getenv("ORVANE_SUPPORT_ASK");
  bool terminal_only = ask && std::string_view(ask) == "terminal";
  std::string question = AskText(pkg.helper);
  // The hook ignores its two text arguments, as the question was already built from the package. A
  // window that cannot be shown is no refusal: the terminal asks instead.
  h->AskAccept = [question, terminal_only](const Context& ctx, const std::string&,
                                           const std::string&) {
    if (!terminal_only) {
      auto a = AskWindow(ctx, question);
      if (a) return *a;
      log::Printf("support: no window for the question (%v), asking at the terminal", a.error());
    }
    return AskTerminal(ctx, question);
  };
  ORV_TRY(h->Init());

  Context ctx;
  auto interrupt = ORV_TRY(WatchInterrupt(ctx));
  log::Printf("Orvane Remote support for %s: waiting for %s", pkg.name, pkg.helper);
  Result<> result;
  // Counts the rounds in a row in which no hub accepted the dial.
  for (int failures = 0; !ctx.Done();) {
    bool reached = false;
    for (const auto& hub : pkg.hubs) {
      if (ctx.Done()) break;
      net::DialOptions opt;
      // Dereferenced without a test, since every hub in the package passed HubURL when it was
      // parsed.
      opt.url = *HubURL(hub, pkg.token);
      opt.limit = kDialLimit;
      opt.tls.pin = pkg.fingerprint;
      auto ws = net::DialWS(ctx, opt);
      if (!ws) {
        // Status 403 is final, so the remaining hubs are not tried. The break leaves only the
        // inner loop; cancelling ctx ends the outer one as well.
        if (ws.error().Is(net::StatusKind(403))) {
          result = Fail("the helper's PC no longer knows this support package: ask for a new one");
          ctx.Cancel();
          break;
        }
        if (!ctx.Done()) log::Printf("support: %s: %v", hub, ws.error());
        continue;
      }
      reached = true;
      log::Printf("support: waiting at %s until %s connects", hub, pkg.helper);
      WaitAtHub(ctx, *h, *ws, hub);
      // One accepted dial ends the round, so the next round starts again at the first hub.
      break;
    }
    if (ctx.Done()) break;
    failures = reached ? 0 : failures + 1;
    // The count already includes this round, so one is taken off: the first failed round waits
    // RetryDelay(0) = 1 s, the second RetryDelay(1) = 2 s, the third RetryDelay(2) = 5 s. After a
    // hub was reached the pause is 1 s.
    auto delay = RetryDelay(reached ? 0 : failures - 1);
    if (!reached)
      log::Printf("support: no hub answered, trying again in %s", DurationString(delay));
    ctx.WaitFor(delay);
  }
  h->EndAll("support stopped");
  if (desk.banner) desk.banner->Stop();
  interrupt->Stop();
  host::WaitEncoders();
  // Holds an error only if a hub answered 403; an interrupt is a normal end.
  return result;
}

}  // namespace orvane::hostmain
