/*
 * Serves the window's page and its API on the loopback address, and bridges the window's stream to
 * the chosen computer. The start address carries the key; root trades it for a cookie, and Handle
 * matches path and method, then checks that cookie before it calls an API handler. Handlers take
 * settings from store_ and copy the fields under mu_ while locked, then work on the copies. stream
 * picks its entry from computers, upgrades, dials through dialHost and hands both sockets to Copy.
 * Start must run first, because it sets the key and address that requests are compared with.
 */
#include "app/app.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/answers.h"
#include "app/bridge.h"
#include "app/wake.h"
#include "base/crypto.h"
#include "base/embed.h"
#include "base/files.h"
#include "base/format.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/strings.h"
#include "proto/host_info.h"

namespace orvane::embed {
// The page's files as data of the program; root looks them up by request path without the leading
// slash.
extern const Set kUIFiles;
}  // namespace orvane::embed

namespace orvane::app {

using embed::kUIFiles;
using namespace api;

namespace {

// One text for every refusal of CheckAccountURL; settings passes it on to the window as a 400
// error.
constexpr std::string_view kURLRefused =
    "the sign-in address must start with https:// (http:// only for this PC or an address of "
    "your home network)";

// Constant time over the full length once the lengths agree.
bool SameKey(std::string_view a, std::string_view b) {
  // The empty check matters before Start, when secret_ is still empty: a request without a cookie
  // would otherwise match it. The sizes are compared first because CRYPTO_memcmp reads a.size()
  // bytes from both sides.
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of the cookie name among every Cookie header.
std::string CookieValue(const LocalRequest& r, std::string_view name) {
  // The first match wins. For ov in the header a=1; ov="xyz" the first part is skipped, the second
  // is trimmed of its space and loses its quotes, and xyz is returned.
  for (const std::string& header : r.Headers("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      // Without a semicolon semi is npos, so substr takes the whole remainder and the next line
      // ends the loop with an empty rest.
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::string trimmed = TrimSpace(part);
      size_t eq = trimmed.find('=');
      if (eq == std::string::npos || trimmed.substr(0, eq) != name) continue;
      std::string value = trimmed.substr(eq + 1);
      // Two characters at least, since a lone quote is both front and back and size() - 2 would
      // wrap around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return "";
}

// scheme://[userinfo@]host[:port][/path…] split far enough to check it.
struct URLParts {
  // Lower case, so callers can compare it directly.
  std::string scheme;
  // Without port, userinfo or the brackets of an IPv6 address; may be empty.
  std::string host;
};
std::optional<URLParts> SplitURL(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  URLParts u;
  u.scheme = AsciiLower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  // The path, query and fragment go first, so that an @ or a colon in them is not taken for part
  // of the host.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last @ ends the userinfo, so the host is what follows it even if the userinfo holds an @
  // itself.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  // An IPv6 address holds colons, so its end is the closing bracket and not the first colon.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
  } else {
    u.host = std::string(authority.substr(0, authority.find(':')));
  }
  return u;
}

// A sighting's address in a URL: IPv6 in brackets.
std::string HostPort(const std::string& addr, int port) {
  // A colon in the address marks IPv6: ::1 with port 7000 becomes [::1]:7000, where the last colon
  // can only start the port.
  std::string host = addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
  return host + ":" + std::to_string(port);
}

}  // namespace

// Picks the file by its modification time alone and reads just that one; if it turns out unusable,
// the older ones are not tried.
std::optional<LocalHost> FindLocalHost(const std::vector<std::string>& host_dirs) {
  namespace fs = std::filesystem;
  std::optional<fs::file_time_type> newest;
  std::string chosen;
  for (const std::string& dir : host_dirs) {
    std::string path = files::Join(files::Join(dir, "public"), "host-info.json");
    std::error_code ec;
    // The error_code form does not throw, so a folder without the file is merely skipped.
    auto t = fs::last_write_time(path, ec);
    if (ec) continue;
    // Strictly newer replaces the choice: with times 10, 20 and 20 the second folder is kept.
    if (!newest || t > *newest) {
      newest = t;
      chosen = path;
    }
  }
  if (chosen.empty()) return std::nullopt;
  auto text = files::ReadAll(chosen);
  if (!text) return std::nullopt;
  auto info = proto::DecodeHostInfo(*text);
  if (!info || info->Port == 0) return std::nullopt;
  return LocalHost{info->Port, info->Fingerprint};
}

// Looks only at scheme and host. The settings handler calls it before it stores an address, and
// dialRelay later builds its URLs from the stored one.
Result<> CheckAccountURL(std::string_view url) {
  auto u = SplitURL(url);
  if (!u || u->host.empty() || (u->scheme != "https" && u->scheme != "http")) {
    return Fail(std::string(kURLRefused));
  }
  if (u->scheme == "http") {
    // Plain HTTP carries the account token in the clear: only where no one else listens.
    auto ip = IP::ParseHost(u->host);
    // Over http a host passes as localhost in any letter case, or as an address of a loopback,
    // private or link-local range; other names are refused.
    bool near = EqualFold(u->host, "localhost") ||
                (ip && (ip->IsLoopback() || ip->IsPrivate() || ip->IsLinkLocalUnicast()));
    if (!near) return Fail(std::string(kURLRefused));
  }
  return {};
}

// The finder's callback writes sightings to the store. The time is taken before Update, so the
// change made under it only has to apply values.
App::App(std::shared_ptr<Store> store, std::vector<std::string> host_dirs,
         std::shared_ptr<Dialer> dialer)
    : store_(std::move(store)),
      host_dirs_(std::move(host_dirs)),
      dialer_(std::move(dialer)),
      lan_([this](const Seen& s) {
        Time now = Now();
        store_->Update([&](persisted& p) { Remember(p, s, now); });
      }),
      shell_(std::make_shared<nopShell>()) {}

App::~App() {
  // Cancel comes before the joins, because the loops run on this context and would otherwise have
  // no reason to end.
  run_ctx_.Cancel();
  // Assigning an empty jthread joins the thread it held. The four threads end here, ahead of
  // jobs_, while the members they use still exist.
  serve_thread_ = {};
  finder_thread_ = {};
  local_thread_ = {};
  account_thread_ = {};
  // A job that ends may start another (a completed sign-in starts the enrolment): JoinAll joins
  // until none is left, while everything the jobs use is still there.
  jobs_.JoinAll();
}

// Locked because the poll's thread may be reading the function while the window replaces it.
void App::SetOnLocal(std::function<void(const LocalState&)> fn) {
  MutexLock lock(mu_);
  on_local_ = std::move(fn);
}

void App::SetShell(std::shared_ptr<Shell> shell) {
  MutexLock lock(mu_);
  // A null shell becomes a nopShell, so callers can use the result of shell() without a check.
  shell_ = shell ? std::move(shell) : std::make_shared<nopShell>();
}

// Hands out a shared copy, so the shell is called after mu_ is released and stays alive even if
// SetShell replaces it meanwhile.
std::shared_ptr<Shell> App::shell() {
  MutexLock lock(mu_);
  return shell_;
}

void App::SetAccountComputers(std::vector<acctComputer> list) {
  // computers() copies this list under the same lock, so it sees the old list or the new one but
  // no mixture.
  MutexLock lock(mu_);
  acct_cache_ = std::move(list);
}

// The order counts: key, listener and address are set before the first thread starts, since
// request threads read them without a lock.
Result<std::string> App::Start(const Context& ctx) {
  secret_ = randHex(24);
  // A failed listen returns from here, before any thread exists.
  server_ = ORV_TRY(LocalServer::Listen(0));
  // Port 0 lets the system choose a free port, so the address is known only once the server
  // listens.
  addr_ = "127.0.0.1:" + std::to_string(server_->Port());
  // A context derived from the caller's, so the destructor can end the loops without ending the
  // caller's own.
  run_ctx_ = Context::WithCancel(ctx);
  serve_thread_ = std::jthread(
      [this, c = run_ctx_] { server_->Serve(c, [this](LocalRequest& r) { return Handle(r); }); });
  finder_thread_ = std::jthread([this, c = run_ctx_] { lan_.run(c); });
  local_thread_ = std::jthread([this, c = run_ctx_] { localLoop(c); });
  if (timing.account_loop) {
    account_thread_ = std::jthread([this, c = run_ctx_] { accountLoop(c); });
  }
  return Format("http://%s/?k=%s", addr_, secret_);
}

// The Host header must equal the listening address exactly, name and port. A web page whose own
// host name resolves to this PC sends that name and fails here, whatever cookie comes along.
bool App::fromWindow(const LocalRequest& r) const {
  return r.Header("Host") == addr_ && SameKey(CookieValue(r, "ov"), secret_);
}

// Works in three steps: find the route, check that the request comes from the window, call the
// handler. Paths outside /api/ go to root, which does its own check.
LocalResponse App::Handle(LocalRequest& r) {
  const std::string& p = r.path;
  bool api = p.rfind("/api/", 0) == 0;
  if (!api) {
    if (r.method != "GET" && r.method != "HEAD") return Text(405, "method not allowed");
    return root(r);
  }
  // The table's routes; anything else under /api/ falls to the root handler.
  struct Route {
    std::string_view method, path;
  };
  // Method and path must both match. HEAD is not treated as GET here, so HEAD /api/state gets 405.
  static constexpr Route kRoutes[] = {
      {"GET", "/api/state"},     {"POST", "/api/signin"},      {"POST", "/api/signout"},
      {"POST", "/api/settings"}, {"POST", "/api/window"},      {"POST", "/api/wake"},
      {"POST", "/api/forget"},   {"GET", "/api/stream"},       {"GET", "/api/local/state"},
      {"GET", "/api/acct/me"},   {"POST", "/api/acct/revoke"}, {"POST", "/api/acct/movehost"},
  };
  const Route* route = nullptr;
  // Set when the path is known under another method, which makes the answer 405 instead of root's.
  bool other_method = false;
  for (const Route& rt : kRoutes) {
    if (rt.path != p) continue;
    if (rt.method == r.method)
      route = &rt;
    else
      other_method = true;
  }
  // POST /api/local/{action} takes every single segment, "state" included (which is then no
  // action of the set).
  std::string_view action;
  bool local_action = p.rfind("/api/local/", 0) == 0;
  if (local_action) {
    action = std::string_view(p).substr(std::string_view("/api/local/").size());
    // An empty action or one with a further slash is no action, so /api/local/a/b is treated like
    // an unknown API path.
    if (action.empty() || action.find('/') != std::string_view::npos) {
      local_action = false;
    } else if (r.method == "POST") {
      // Drops what the table found: POST /api/local/state had set other_method through its GET
      // entry, and would end as 405.
      route = nullptr;
      other_method = false;
    } else if (!route) {
      // GET /api/local/approve arrives here and gets 405, while GET /api/local/state keeps its
      // table route.
      other_method = true;
    }
  }
  if (!route && !(local_action && r.method == "POST")) {
    if (other_method) return Text(405, "method not allowed");
    if (r.method != "GET" && r.method != "HEAD") return Text(405, "method not allowed");
    return root(r);
  }
  if (!fromWindow(r)) return Text(403, "forbidden");
  // A page of another origin can't add this header without a preflight request, so a plain
  // cross-site form post stops here.
  if (r.method == "POST" && r.Header("X-Orvane") != "1") return Text(403, "missing header");
  // Must stay ahead of the path comparisons, or POST /api/local/state would be answered as the GET
  // route.
  if (local_action && r.method == "POST") return localAction(r, action);
  if (p == "/api/state") return state();
  if (p == "/api/settings") return settings(r);
  if (p == "/api/window") return window(r);
  if (p == "/api/wake") return wake(r);
  if (p == "/api/forget") return forget(r);
  if (p == "/api/stream") return stream(r);
  if (p == "/api/local/state") return localState();
  if (p == "/api/signin") return signin(r);
  if (p == "/api/signout") return signout();
  if (p == "/api/acct/me") return acctMe();
  if (p == "/api/acct/revoke") return acctRevoke(r);
  // Only /api/acct/movehost is left. A route added to the table needs its own line above, or it
  // would end up here.
  return moveHost(r);
}

// The key is tried before the cookie, because the window's first request has no cookie yet.
LocalResponse App::root(const LocalRequest& r) {
  std::string k = QueryValue(r.query, "k");
  if (!k.empty()) {
    if (!SameKey(k, secret_)) return Text(403, "wrong key");
    LocalResponse res;
    // The redirect to / takes the key out of the page's address; from then on the cookie carries
    // it. HttpOnly keeps it from scripts, and SameSite=Strict from requests that other sites
    // start.
    res.status = 302;
    res.headers.emplace_back("Set-Cookie", "ov=" + secret_ + "; Path=/; HttpOnly; SameSite=Strict");
    res.headers.emplace_back("Location", "/");
    return res;
  }
  if (!fromWindow(r)) return Text(403, "open Orvane Remote from its window");
  std::string_view path = r.path == "/" ? "index.html" : std::string_view(r.path).substr(1);
  const embed::File* f = kUIFiles.Find(path);
  if (!f) {
    LocalResponse nf = Text(404, "not found");
    nf.headers.emplace_back("Cache-Control", "no-cache");
    return nf;
  }
  LocalResponse res;
  // Without a dot rfind gives npos, which min cuts to the path's size; the extension is then empty
  // and the type falls to application/octet-stream.
  std::string_view ext = path.substr(std::min(path.size(), path.rfind('.')));
  std::string type = ext == ".html"  ? "text/html; charset=utf-8"
                     : ext == ".js"  ? "text/javascript; charset=utf-8"
                     : ext == ".css" ? "text/css; charset=utf-8"
                     : ext == ".svg" ? "image/svg+xml"
                     : ext == ".png" ? "image/png"
                                     : "application/octet-stream";
  res.headers.emplace_back("Content-Type", type);
  res.headers.emplace_back("Cache-Control", "no-cache");
  res.body = std::string(f->data);
  return res;
}

// Merges the remembered computers, the finder's list, the account's list and the id of the host on
// this PC. The store is read before mu_ is taken and the finder is asked after it is released, so
// no two locks are nested here.
std::vector<Computer> App::computers() {
  persisted p = store_->Get();
  std::vector<acctComputer> acct;
  std::string local_id;
  {
    MutexLock lock(mu_);
    acct = acct_cache_;
    if (!local_.info.empty()) {
      // Parsing with exceptions off: broken text gives a discarded value, which is no object, and
      // local_id stays empty.
      Json info = Json::parse(local_.info, nullptr, false);
      if (info.is_object() && info.contains("id") && info["id"].is_string()) {
        local_id = info["id"].get<std::string>();
      }
    }
  }
  return BuildComputers(p, lan_.list(), acct, local_id);
}

// Copies the locked fields in one go, so sign-in, error and move question belong to the same
// moment. The JSON is built after the lock ends, also because computers() takes mu_ itself.
LocalResponse App::state() {
  persisted p = store_->Get();
  std::string acct_err;
  LocalState local;
  std::optional<signinState> signin;
  std::optional<hostMove> move;
  {
    MutexLock lock(mu_);
    acct_err = acct_err_;
    local = local_;
    signin = signin_;
    move = host_move_;
  }
  OrderedJson o;
  o["version"] = kVersion;
  o["device_name"] = p.device_name;
  o["device_id"] = store_->KeyID();
  o["email"] = p.email;
  // The window learns only whether there is a token, not its value.
  o["signed_in"] = !p.token.empty();
  o["signin"] = nullptr;
  if (signin) {
    o["signin"] = {{"email", signin->email}, {"status", signin->status}};
    if (!signin->error.empty()) o["signin"]["error"] = signin->error;
  }
  o["account_url"] = p.account_url;
  o["account_error"] = acct_err;
  o["local_only"] = p.local_only;
  o["client"] = EncodeClient(p.client);
  OrderedJson list = OrderedJson::array();
  for (const Computer& c : computers()) list.push_back(EncodeComputer(c));
  o["computers"] = std::move(list);
  OrderedJson l;
  l["running"] = local.running;
  if (!local.info.empty()) {
    OrderedJson info = OrderedJson::parse(local.info, nullptr, false);
    // Unparsable text leaves info out, while running is still reported.
    if (!info.is_discarded()) l["info"] = std::move(info);
  }
  o["local"] = std::move(l);
  // The question the window asks before the host on this PC changes account (POST
  // /api/acct/movehost answers it).
  o["host_move"] = nullptr;
  if (move) {
    o["host_move"] = {{"from", move->from}, {"to", move->to}, {"question", move->Question()}};
  }
  return JSONAnswer(o);
}

// Checks the whole body before it changes anything, so one wrong field refuses the request and
// leaves the store as it was. An absent or null field keeps its present value.
LocalResponse App::settings(const LocalRequest& r) {
  auto body = json::ParseObject(Limited(r.body, 8192));
  if (!body) return JSONError(400, "bad request");
  std::optional<ClientSettings> client;
  if (const Json* c = json::Find(*body, "Client"); c && !c->is_null()) {
    auto decoded = DecodeClient(*c);
    if (!decoded) return JSONError(400, "bad request");
    client = *decoded;
  }
  std::optional<std::string> name, url;
  std::optional<bool> local_only;
  if (const Json* v = json::Find(*body, "DeviceName"); v && !v->is_null()) {
    if (!v->is_string()) return JSONError(400, "bad request");
    name = v->get<std::string>();
  }
  if (const Json* v = json::Find(*body, "AccountURL"); v && !v->is_null()) {
    if (!v->is_string()) return JSONError(400, "bad request");
    url = TrimSpace(v->get<std::string>());
  }
  if (const Json* v = json::Find(*body, "LocalOnly"); v && !v->is_null()) {
    if (!v->is_boolean()) return JSONError(400, "bad request");
    local_only = v->get<bool>();
  }
  if (url) {
    // Checked first, then stripped of trailing slashes, because paths such as /api/ice are
    // appended directly and would otherwise begin with two.
    if (auto ok = CheckAccountURL(*url); !ok) return JSONError(400, ok.error().message());
    while (!url->empty() && url->back() == '/') url->pop_back();
  }
  // Trimmed before it is cut, so outer spaces don't use up the length. A name that ends up empty
  // is ignored in the update below.
  if (name) name = CutUTF8(TrimSpace(*name), kMaxDeviceName);
  // One Update for all fields, so a reader doesn't find the new address beside the old local-only
  // mode.
  store_->Update([&](persisted& p) {
    if (client) p.client = *client;
    if (name && !name->empty()) p.device_name = *name;
    if (url) p.account_url = *url;
    if (local_only) p.local_only = *local_only;
  });
  // The host on this PC follows the choice, true as "local" and false as "remote". The store
  // already has it, and the answer is ok whatever the host says.
  if (local_only) {
    Json mode = {{"Settings", {{"mode", *local_only ? "local" : "remote"}}}};
    (void)localCall("POST", "settings", mode);  // there may be no host on this PC
  }
  return Ok();
}

LocalResponse App::window(const LocalRequest& r) {
  shell()->Window(TextField(Limited(r.body, 1024), "Mode"));
  return Ok();
}

LocalResponse App::wake(const LocalRequest& r) {
  std::string id = TextField(Limited(r.body, 1024), "ID");
  persisted p = store_->Get();
  auto it = p.known.find(id);
  // The test for end() stands before it->second is touched. Waking needs a remembered hardware
  // address, so an entry without one gets the same 404.
  if (id.empty() || it == p.known.end() || it->second.mac.empty()) {
    return JSONError(404,
                     "this computer was never seen on this network, so it can't be woken from "
                     "here");
  }
  if (auto sent = Wake(it->second.mac); !sent) return JSONError(500, sent.error().message());
  return Ok();
}

LocalResponse App::forget(const LocalRequest& r) {
  std::string id = TextField(Limited(r.body, 1024), "ID");
  // An id that isn't known erases nothing and is still answered with ok.
  store_->Update([&](persisted& p) { p.known.erase(id); });
  return Ok();
}

// Before the upgrade a refusal is an HTTP answer; after it the connection is a WebSocket, so
// errors go to the window as messages and done only reports the upgrade.
LocalResponse App::stream(LocalRequest& r) {
  std::string origin = r.Header("Origin");
  if (!origin.empty()) {
    auto o = SplitURL(origin);
    std::string origin_host;
    if (o) {
      // Cut again from the text because SplitURL drops the port, which the Host header includes.
      // An origin of null does not split, leaves the host empty and is refused.
      std::string_view rest = std::string_view(origin).substr(origin.find("://") + 3);
      origin_host = std::string(rest.substr(0, rest.find_first_of("/?#")));
    }
    if (!EqualFold(origin_host, r.Header("Host"))) return Text(403, "cross-origin request");
  }
  std::string id = QueryValue(r.query, "id");
  std::string invite = QueryValue(r.query, "invite");
  std::optional<Computer> entry;
  // The entry is copied out before the upgrade, so later changes to the list don't affect this
  // stream.
  for (Computer& c : computers()) {
    if (c.id == id) {
      entry = std::move(c);
      break;
    }
  }
  auto accepted = r.upgrade();
  if (!accepted) return Text(400, accepted.error().message());
  std::shared_ptr<WS> window = *accepted;
  LocalResponse done;
  done.upgraded = true;
  window->SetReadLimit(kMaxMessage);
  if (!entry) {
    SendError(*window, bridge_text::kNotAvailable);
    return done;
  }
  // An entry with a warning is not dialed; the window gets the warning text instead.
  if (!entry->warning.empty()) {
    SendError(*window, entry->warning);
    return done;
  }
  Context dial_ctx;
  std::string servers;
  auto dialed = dialHost(dial_ctx, *entry, servers);
  if (!dialed) {
    SendError(*window, dialed.error().message());
    return done;
  }
  std::shared_ptr<WS> host = *dialed;
  host->SetReadLimit(kMaxMessage);
  if (!servers.empty()) {
    // servers is already JSON text, so it goes in without quotes. It is sent before Copy starts,
    // ahead of anything the host says.
    std::string ice = R"({"t":"ice","servers":)" + servers + "}";
    if (!window->Write(ice, kWindowWriteLimit)) {
      // The window is gone, so the host connection just opened is closed too.
      host->Close();
      window->Close();
      return done;
    }
  }
  // Read after the dial, which can take seconds, so name and token are the current ones.
  persisted settings = store_->Get();
  Identity me;
  me.public_key = store_->PublicKey();
  // The lambda holds its own reference to the store, so signing doesn't depend on the App's
  // pointer.
  me.sign = [store = store_](std::string_view text) { return store->Sign(text); };
  me.name = settings.device_name;
  me.invite = invite;
  me.token = settings.token;
  // Over the relay the host was asked for by account_id, so that id is expected; on the LAN it is
  // the entry's own id.
  me.expect_host_id = entry->where == "internet" ? entry->account_id : entry->id;
  Copy(*window, *host, me);
  return done;
}

Result<std::shared_ptr<WS>> App::dialHost(const Context& ctx, const Computer& c,
                                          std::string& servers) {
  if (c.where == "lan") {
    if (!dialer_) return Errorf("Could not reach %s: %v", c.name, "no network client");
    std::optional<Seen> sighting;
    // Address and port come from the finder at this moment, not from the entry, since the computer
    // may have moved or left after the list was built.
    for (Seen& s : lan_.list()) {
      if (s.ID == c.id) sighting = std::move(s);
    }
    if (!sighting) return Fail(std::string(bridge_text::kLeft));
    std::string url = Format("wss://%s/ws", HostPort(sighting->Addr, sighting->Port));
    auto dial_ctx = Context::WithTimeout(ctx, std::chrono::seconds(8));
    // The connection is tied to the entry's fingerprint, so it is the key that identifies the host
    // and not its address.
    auto ws = dialer_->DialPinned(dial_ctx, url, c.fingerprint);
    if (!ws) {
      // The cause is told by the word "certificate" in the dialer's message; if that wording
      // changes, a mismatch shows as a plain connection error.
      if (ws.error().message().find("certificate") != std::string::npos) {
        return Fail(std::string(bridge_text::kMismatch));
      }
      return Errorf("Could not reach %s: %v", c.name, ws.error());
    }
    return ws;
  }
  if (c.where == "internet") return dialRelay(ctx, c, servers);
  return Fail(c.name + " is offline.");
}

Result<std::shared_ptr<WS>> App::dialRelay(const Context& ctx, const Computer& c,
                                           std::string& servers) {
  persisted p = store_->Get();
  // Checked before any network use, so local-only mode contacts neither the account service nor
  // the relay.
  if (p.local_only || p.token.empty()) {
    return Fail("Sign in to reach " + c.name + " from outside your network.");
  }
  if (!dialer_) return Errorf("Could not reach %s: %v", c.name, "no network client");
  auto ice = dialer_->GetBearer(ctx, p.account_url + "/api/ice", p.token);
  if (!ice) return Fail(ice.error());
  Json answer = Json::parse(*ice, nullptr, false);
  if (answer.is_object()) {
    // An answer without servers leaves the text empty, and stream then sends no ice message; the
    // dial goes on.
    if (auto it = answer.find("servers"); it != answer.end()) servers = it->dump();
  }
  auto u = SplitURL(p.account_url);
  std::string base = p.account_url;
  std::string scheme = u && u->scheme == "https" ? "wss" : "ws";
  // Only the scheme is exchanged, https for wss and otherwise ws; host, port and path stay as
  // stored.
  base = scheme + base.substr(base.find("://"));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Escaped so that a character such as & in the id can't start another parameter.
  std::string url = base + "/api/connect?host=" + QueryEscape(c.account_id);
  auto dial_ctx = Context::WithTimeout(ctx, std::chrono::seconds(15));
  auto ws = dialer_->DialBearer(dial_ctx, url, p.token);
  if (!ws) {
    // A 404 here means that the relay has no connection to this computer, which the window shows
    // as not online and not as a failure.
    if (ws.error().status == 404) return Fail(c.name + " is not online.");
    return Errorf("Could not reach %s: %v", c.name, ws.error().error);
  }
  return *ws;
}

}  // namespace orvane::app
