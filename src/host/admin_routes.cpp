// The local admin API: its routes, GET /api/admin/state (what the person at the host sees) and
// POST /api/admin/<action> (what they steer). Each request reads or changes the configuration,
// the sessions, the pairing or the guests through their own locks; this file keeps no state.
// A change that is made but not saved is answered 500 with the save's error: it stays in
// memory but would be gone after a restart, and the caller must know.
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/ip.h"
#include "base/strings.h"
#include "host/discovery.h"
#include "host/host.h"

namespace orvane::host {
namespace {

constexpr size_t kMaxBody = 4096;
// Time between ending the sessions and the restart hook, which exits the process.
constexpr auto kRestartDelay = std::chrono::milliseconds(300);

const Json kOK = {{"status", "ok"}};

// The body as a JSON object: a longer body, one that does not parse or is no object counts as
// empty, so that every field reads as absent.
Json Body(const Request& r) {
  if (r.body.size() > kMaxBody) return Json::object();
  auto v = json::ParseObject(r.body);
  return v ? *v : Json::object();
}
// A field that is absent or not a string reads as empty, so the actions check only for empty text.
std::string Text(const Json& body, std::string_view key) {
  const Json* v = json::Find(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// kHTTPError marks a mistake in the request and gives 400; any other error, such as a failed save,
// is the host's own and gives 500.
Response Answer(const Result<Json>& r) {
  if (r) return writeJSON(*r);
  return TextError(r.error().Is(kHTTPError) ? 400 : 500, r.error().message());
}
Response Answer(const Result<>& r) {
  if (r) return writeJSON(kOK);
  return Answer(Result<Json>(Fail(r.error())));
}

// A list that was never filled is shown as [], not null.
Json Devices(const std::optional<std::vector<proto::Device>>& list) {
  Json out = Json::array();
  if (list)
    for (const auto& d : *list) out.push_back(Json(proto::ToJson(d)));
  return out;
}

// http:// carries the account token in clear: only to this PC or a private network.
bool PlainHTTPAllowed(std::string_view url) {
  std::string_view rest = url.substr(std::string_view("http://").size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return false;
  std::string_view host = rest;
  if (!host.empty() && host.front() == '[') {
    // For "[::1]:8199" the bracket is at 4, so three characters from position 1 give "::1".
    // Without a closing bracket the host becomes empty.
    host = host.substr(1, host.find(']') == std::string_view::npos ? 0 : host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (EqualFold(host, "localhost")) return true;
  auto ip = IP::ParseHost(host);
  return ip && (ip->IsLoopback() || ip->IsPrivate());
}

}  // namespace

// Both routes carry Guard::kLocal. The handlers capture this, so the Host must outlive the routes.
std::vector<Route> Host::adminRoutes() {
  return {
      {"GET", "/api/admin/state", Route::kExact, Guard::kLocal,
       [this](Request&, const std::string&) { return writeJSON(adminState()); }},
      {"POST", "/api/admin/", Route::kSegment, Guard::kLocal,
       [this](Request& r, const std::string& action) { return adminAction(r, action); }},
  };
}

// Collects the state part by part, each under its own lock, so it is no single moment's picture: a
// session may end while the rest is gathered.
Json Host::adminState() {
  Json state = Json::object();
  // Sessions: the host lock for the list, each session's own lock for its fields.
  Json sessions = Json::array();
  for (const auto& s : registry.snapshot()) {
    auto mons = registry.watched(s);
    Json sv = {{"ID", s->ID},        {"Device", s->DeviceName}, {"IP", s->IP},
               {"Email", s->Email},  {"Guest", s->Guest},       {"Started", FormatTime(s->Started)},
               {"Monitors", nullptr}};
    // A session that watches no monitor keeps null here instead of an empty list.
    if (!mons.empty()) sv["Monitors"] = mons;
    {
      // pmu covers only the rights, which can change during a session, and is held just for these
      // three fields.
      MutexLock lock(s->pmu);
      sv["Perm"] = s->permString();
      sv["KBM"] = s->KBM;
      sv["Pad"] = s->Pad;
    }
    sessions.push_back(std::move(sv));
  }
  state["sessions"] = std::move(sessions);
  state["joins"] = joinList();
  state["invites"] = inviteList();
  state["support_waiting"] = supportList();

  auto pairing = Pair.Current();
  state["pair_code"] = pairing.code;
  state["pair_name"] = pairing.name;
  // Whole seconds, rounded down: 59.9 seconds left shows as 59.
  state["pair_left"] = std::chrono::duration_cast<std::chrono::seconds>(pairing.left).count();
  // Pairings that ended without the right code, so that the owner sees somebody guessing.
  auto failed = Pair.Failed();
  Json recent = Json::array();
  for (const auto& f : failed.recent) {
    recent.push_back({{"id", keyID(f.key)},
                      {"name", f.name},
                      {"ip", f.from},
                      {"tries", f.tries},
                      {"why", f.why},
                      {"time", FormatTime(f.at)}});
  }
  state["pair_failed"] = {{"count", failed.count}, {"recent", std::move(recent)}};

  Json monitors = Json::array();
  for (const auto& m : Mons) monitors.push_back(Json(proto::ToJson(m)));
  state["monitors"] = std::move(monitors);
  state["fingerprint"] = CertFP;
  state["lan"] = LanIPs ? LanIPs() : lanIPStrings();
  state["encoders"] = Json::object();
  for (const auto& [codec, kinds] : ListEncoders()) state["encoders"][codec] = kinds;
  // Without a pad driver object the answer is false; the pointer is tested first.
  state["pads_ready"] = Pads && Pads->Ready();
  state["can_restart"] = bool(GetRestartHook());
  state["running_codec"] = media.runMime;

  state["support_tokens"] = supportTokens();

  // Taken last and held until the return. The lock is not re-entrant, so whatever takes it itself,
  // or may take long, belongs above this line.
  std::lock_guard lock(*Cfg);
  const auto& c = *Cfg;
  state["name"] = c.Name;
  state["id"] = c.HostID;
  state["mode"] = c.Mode;
  state["port"] = c.Port;
  state["paired"] = Devices(c.Paired);
  state["account_trusted"] = Devices(c.AcctTrust);
  state["codec"] = c.Codec;
  state["gate_ips"] = c.GateIPs ? Json(*c.GateIPs) : Json::array();
  state["udp_ports"] = {c.UDPPorts[0], c.UDPPorts[1]};
  state["account_email"] = c.AccountEm;
  state["account_url"] = c.AccountURL;
  // Only whether a token exists is told, not the token.
  state["signed_in"] = !c.AccountTok.empty();
  state["paused"] = c.Paused;
  state["encoder"] = c.Encoder;
  state["bitrate_kbps"] = c.BitrateK;
  state["fps"] = c.FPS;
  state["max_height"] = c.MaxHeight;
  state["start_monitor"] = c.StartMon;
  state["no_audio"] = c.NoAudio;
  state["show_bar"] = c.ShowBar;
  return state;
}

// Takes over an account the app has signed in: checks the fields, stores key, address and mode,
// then lets SetAccount store the token and save everything in one write. A field that fails its
// check with an error stops the call before anything is changed.
Result<> Host::setToken(const Json& body) {
  std::string email = Text(body, "Email"), token = Text(body, "Token");
  std::string key = Text(body, "Key"), url = Text(body, "URL");
  if (token.empty() || email.find('@') == std::string::npos)
    return Fail("need email and token", kHTTPError);
  bool https = url.rfind("https://", 0) == 0, http = url.rfind("http://", 0) == 0;
  if (http && !PlainHTTPAllowed(url)) return Fail("the sign-in service must use https", kHTTPError);
  // Address and mode change only along with an accepted key, which starts with "host-" and is
  // shorter than 200 bytes. Otherwise they stay as they are and just email and token are replaced.
  if (key.rfind("host-", 0) == 0 && key.size() < 200) {
    std::lock_guard lock(*Cfg);
    Cfg->AccountKey = key;
    // An address with neither scheme is passed over, and the stored one remains.
    if (https || http) {
      while (!url.empty() && url.back() == '/') url.pop_back();
      // Stripped of its trailing slashes because request paths such as "/api/signin", which begin
      // with one, are appended to it.
      Cfg->AccountURL = url;
    }
    Cfg->Mode = "remote";
  }
  // Has to come after the block above: SetAccount takes the configuration lock itself.
  auto stored = SetAccount(AsciiLower(TrimSpace(email)), token);
  logf("account: this PC is signed in as %s (from the app)", email);
  writePublicInfo();
  // In the background, so that the answer does not wait for the service. It runs even if the save
  // failed, as the token is already in memory.
  background_.Run([this] { accountSync(jobsCtx_); });
  return stored;
}

Result<> Host::restart() {
  auto hook = GetRestartHook();
  // No hook means nothing would start the process again, so the sessions are left alone and the
  // person is told.
  if (!hook) return Fail("restart Orvane Remote by hand (not running as a service)", kHTTPError);
  // The answer goes out first; the sessions end and the process exits from the background.
  background_.Run([this, hook] {
    EndAll("the host restarts");
    std::this_thread::sleep_for(kRestartDelay);
    WaitEncoders();  // the hook exits the process: no probe may run while statics go
    hook();
  });
  return {};
}

// Each action is handled by one branch that returns its own answer; a name that matches none ends
// in the 404. Branches that change the configuration do so in a short locked block and save after
// it.
Response Host::adminAction(Request& r, const std::string& action) {
  const Json body = Body(r);
  // Must be called with the configuration lock released, since Save takes it.
  auto save = [this]() -> Result<> {
    if (auto saved = Cfg->Save(); !saved) return Fail(saved.error().Wrap("save"));
    return {};
  };
  auto setPaused = [&](bool paused) -> Result<> {
    {
      std::lock_guard lock(*Cfg);
      Cfg->Paused = paused;
    }
    // The result is held back to the end: even when the pause could not be saved, the sessions end
    // and the public info is rewritten.
    auto saved = save();
    if (paused) EndAll("hosting was switched off on this PC");
    logf(paused ? "hosting off" : "hosting on");
    writePublicInfo();
    return saved;
  };

  if (action == "log") return writeJSON(Json{{"lines", sessionLog()}});
  if (action == "pause") return Answer(setPaused(true));
  if (action == "resume") return Answer(setPaused(false));
  if (action == "settings") {
    const Json* change = json::Find(body, "Settings");
    // Settings that are missing or not an object are passed on as an empty object.
    auto applied = applySettings(change && change->is_object() ? *change : Json::object());
    writePublicInfo();
    return Answer(applied);
  }
  if (action == "settoken") return Answer(setToken(body));
  if (action == "restart") return Answer(restart());

  if (action == "mode" || action == "codec") {
    // Both actions read their value from the field "Mode", the codec too.
    std::string v = Text(body, "Mode");
    bool is_mode = action == "mode";
    bool ok =
        is_mode ? (v == "local" || v == "remote") : (v == "h264" || v == "hevc" || v == "av1");
    if (!ok) return TextError(400, is_mode ? "bad mode" : "bad codec");
    {
      std::lock_guard lock(*Cfg);
      (is_mode ? Cfg->Mode : Cfg->Codec) = v;
    }
    auto saved = save();
    if (is_mode) {
      logf("mode set to %s", v);
    } else {
      logf("codec set to %s (restart the host to use it)", v);
    }
    return Answer(saved);
  }
  if (action == "rename") {
    std::string name = TrimSpace(Text(body, "Name"));
    // A name that is empty or over 40 bytes, not characters, is ignored and still answered with
    // ok.
    if (name.empty() || name.size() > 40) return writeJSON(kOK);
    {
      std::lock_guard lock(*Cfg);
      Cfg->Name = name;
    }
    auto saved = save();
    writePublicInfo();
    return Answer(saved);
  }
  if (action == "signin") {
    auto started = HostSignIn(TrimSpace(Text(body, "Email")));
    // Every failure is answered 400 here, without the distinction Answer makes.
    if (!started) return TextError(400, started.error().message());
    return writeJSON(kOK);
  }
  if (action == "signout") return Answer(SignOut());
  if (action == "endall") {
    EndAll("all sessions ended on the host");
    return writeJSON(kOK);
  }
  if (action == "kick") {
    std::string id = Text(body, "ID");
    // The snapshot is a copy, so sessions can be ended while looping. An ID that matches none is
    // still answered with ok.
    for (const auto& s : registry.snapshot())
      if (s->ID == id) endSession(s, "ended on the host");
    return writeJSON(kOK);
  }
  if (action == "forget") {
    std::string id = Text(body, "ID");
    {
      std::lock_guard lock(*Cfg);
      if (Cfg->Paired) std::erase_if(*Cfg->Paired, [&](const auto& d) { return d.ID == id; });
    }
    auto saved = save();
    // After the entry is gone, so that the device is no longer on the paired list when it is
    // kicked, and regardless of whether the save worked.
    kickDevice(id);
    return Answer(saved);
  }
  if (action == "cancelpair") {
    Pair.Cancel();
    Notify->Sessions(names());
    return writeJSON(kOK);
  }
  if (action == "approve" || action == "deny" || action == "perm" || action == "invite" ||
      action == "uninvite")
    return Answer(guestAction(action, body));
  // Handled apart from the guest actions because success returns data of its own instead of the
  // plain ok.
  if (action == "supportpkg" || action == "supportrevoke") {
    auto done = supportAction(action, body);
    if (done) return writeJSON(*done);
    return TextError(done.error().Is(kHTTPError) ? 400 : 500, done.error().message());
  }
  return TextError(404, "unknown action");
}

}  // namespace orvane::host
