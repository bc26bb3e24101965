// Admission: the signalling conversation of one viewer: greeting, device check, admission
// (attended, guest through admission_guest.cpp, trusted, or pairing), then the session's offer
// and answer. Runs on the connection's own task; the locks it needs (configuration, pairing,
// host) are taken by the functions it calls, never across a read.
#include <array>

#include "base/crypto.h"
#include "base/format.h"
#include "base/strings.h"
#include "host/host.h"
#include "host/read_ahead.h"
#include "host/verify.h"

namespace orvane::host {
namespace {

constexpr size_t kMaxMessage = 65536;
constexpr auto kAdmitLimit = std::chrono::seconds(180);
constexpr size_t kMaxName = 60;

// The host[:port] part of an Origin header ("https://pc.local:27800"); none when it has none.
// An origin never carries user info: "https://evil@10.77.0.1:27800" is refused, not read as
// 10.77.0.1 (browsers never send such an origin, only a forger does).
std::optional<std::string> OriginHost(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty() || rest.find('@') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

Result<proto::Msg> ReadMsg(const Context& ctx, WSConn& ws) {
  std::string text = ORV_TRY(ws.Read(ctx));
  return proto::DecodeMsg(text);
}

proto::Msg Message(std::string t) {
  proto::Msg m;
  m.T = std::move(t);
  return m;
}

void SendError(Session& s, const Context& ctx, const std::string& text) {
  proto::Msg m = Message("error");
  m.Error = text;
  (void)s.send(ctx, m);
}

// Pairs the viewer's device with a code; false when the conversation is over.
bool PairDevice(Host& h, const Context& ctx, const Context& adm, Session& s, const proto::Msg& auth,
                const std::string& name) {
  for (;;) {
    auto code = h.Pair.Start(auth.Key, name, s.IP);
    if (code) break;
    if (!code.error().Is(kPairWait)) {
      SendError(s, ctx, code.error().message());
      return false;
    }
    // Too soon after failed pairings: the viewer simply waits for its code.
    auto wait = std::max<Context::Clock::duration>(h.Pair.Wait(auth.Key, s.IP),
                                                   std::chrono::milliseconds(10));
    if (adm.WaitFor(wait)) return false;
  }
  // The code itself is a secret: the banner and the admin state show it, the log does not.
  if (h.PairAsks.Allow(s.IP)) h.logf("pairing: %s (%s) asks to pair", name, s.IP);
  h.Notify->Sessions(h.names());
  (void)s.send(ctx, Message("pair"));
  for (;;) {
    auto m = ReadMsg(adm, *s.ws);
    if (!m) {
      h.Pair.Cancel(auth.Key);
      h.Notify->Sessions(h.names());
      return false;
    }
    if (m->T != "code") continue;
    auto checked = h.Pair.Check(auth.Key, TrimSpace(m->Code));
    if (checked) break;
    proto::Msg refused = Message("pair");
    refused.Error = checked.error().message();
    (void)s.send(ctx, refused);
    if (!checked.error().Is(kPairWrong)) {
      h.Notify->Sessions(h.names());
      return false;
    }
  }
  h.Notify->Sessions(h.names());
  return true;
}

}  // namespace

std::optional<Response> SameOrigin(const Request& r) {
  std::string origin = r.headers.Get("Origin");
  if (origin.empty()) return std::nullopt;
  std::string host = r.headers.Get("Host");
  auto from = OriginHost(origin);
  if (from && EqualFold(*from, host)) return std::nullopt;
  return TextError(403, Format("request Origin %q is not authorized for Host %q", origin, host));
}

Response Host::serveWS(Request& r) {
  if (auto refused = SameOrigin(r)) return *refused;
  auto ws = r.upgrade ? r.upgrade(Headers{}) : Fail("no upgrade");
  if (!ws) {
    Response res = TextError(426, "websocket upgrade required");
    res.headers.Set("Upgrade", "websocket");
    res.headers.Set("Connection", "Upgrade");
    res.headers.Set("Sec-WebSocket-Version", "13");
    return res;
  }
  handleConn(r.ctx, *ws, r.peer, std::nullopt);
  Response done;
  done.upgraded = true;
  return done;
}

void Host::handleConn(const Context& parent, std::shared_ptr<WSConn> ws, const std::string& ip,
                      std::optional<RemoteOptions> remote) {
  ws->SetReadLimit(kMaxMessage);
  Context ctx = Context::WithCancel(parent);
  auto close_on_cancel = ctx.OnCancel([ws] { ws->Close(); });
  // Whatever way this ends, the connection's context ends and the socket is dropped.
  struct Closer {
    Context ctx;
    std::shared_ptr<WSConn> ws;
    ~Closer() {
      ctx.Cancel();
      ws->Close();
    }
  } closer{ctx, ws};

  auto s = std::make_shared<Session>();
  s->ID = randHex(4);
  s->IP = ip;
  s->ws = ws;
  s->cancel = [ctx] { ctx.Cancel(); };
  s->remote = std::move(remote);

  std::string host_id, host_name;
  {
    std::lock_guard lock(*Cfg);
    host_id = Cfg->HostID;
    host_name = Cfg->Name;
  }
  std::string nonce = randHex(16);
  proto::Msg hello = Message("hello");
  hello.Nonce = nonce;
  hello.Host = host_name;
  hello.HostID = host_id;
  hello.Codec = VideoCap().mime;  // evaluated now: a codec change already shows here
  (void)s->send(ctx, hello);

  Context adm = Context::WithTimeout(ctx, kAdmitLimit);
  auto auth = ReadMsg(adm, *ws);
  if (!auth || auth->T != "auth") return;
  if (auto ok = VerifyDevice(auth->Key, auth->Sig, AuthPayload(host_id, nonce)); !ok) {
    SendError(*s, ctx, "device check failed: " + ok.error().message());
    return;
  }
  bool paused = false;
  {
    std::lock_guard lock(*Cfg);
    paused = Cfg->Paused;
    host_name = Cfg->Name;
  }
  if (paused && !AskAccept) {
    SendError(*s, ctx, "Hosting is switched off on " + host_name + ".");
    return;
  }
  std::string name = TrimSpace(auth->Name);
  if (name.empty() || name.size() > kMaxName) name = "Viewer";

  std::string device_id, device_name;
  bool guest = false;
  Attended attended = Attended::kAllow;
  if (AskAccept) {
    logf("support: %s asks to connect", name);
    auto list = names();
    list.push_back("join:" + name);
    Notify->Sessions(list);
    proto::Msg waiting = Message("waiting");
    waiting.Host = host_name;
    (void)s->send(ctx, waiting);
    attended = AskAccept(adm, name, keyID(auth->Key));
    Notify->Sessions(names());
    if (attended == Attended::kRefuse) {
      logf("support: %s was not accepted", name);
      SendError(*s, ctx, "They did not accept.");
      return;
    }
    device_id = keyID(auth->Key);
    device_name = name;
  } else if (!auth->Invite.empty()) {
    // Read all along from here on, so that a guest who leaves while waiting for the owner is
    // gone from the joins at once, not when the wait is over.
    auto ahead = std::make_shared<ReadAhead>(ws, ctx, [ctx] { ctx.Cancel(); });
    ws = ahead;
    {
      std::lock_guard lock(s->sendMu);
      s->ws = ahead;
    }
    if (!guestJoin(adm, s, name, *auth)) return;
    device_id = keyID(auth->Key);
    device_name = s->DeviceName;
    guest = true;
  } else if (auto [device, ok] = trusted(auth->Key); ok) {
    device_id = device.ID;
    device_name = device.Name;
  } else {
    if (!PairDevice(*this, ctx, adm, *s, *auth, name)) return;
    proto::Device added = addPaired(auth->Key, name);
    logf("paired: %s (%s) is now a trusted device", name, ip);
    device_id = added.ID;
    device_name = added.Name;
  }
  // The admission window ends here.

  s->DeviceID = device_id;
  s->DeviceName = device_name;
  s->Started = Now();
  s->Guest = guest;
  s->ViewOnly = attended == Attended::kViewOnly;
  if (!guest && !s->ViewOnly) {
    // A slot only where gamepads can be plugged in: without a driver the viewer would be told
    // it holds a pad that does not exist.
    int pad = padsReady() ? freePad() : 0;  // takes the host lock: before the session's own lock
    MutexLock lock(s->pmu);
    s->KBM = true;
    s->Pad = pad;
  }
  if (auto started = startPeer(ctx, s); !started) {
    SendError(*s, ctx, "could not start: " + started.error().message());
    return;
  }
  // From here on every way out ends the session (before the socket goes: `bye` comes first).
  struct Ender {
    Host* h;
    std::shared_ptr<Session> s;
    ~Ender() { h->endSession(s, "closed"); }
  } ender{this, s};

  for (;;) {
    auto m = ReadMsg(ctx, *ws);
    if (!m || m->T == "bye") break;
    if (m->T == "answer") {
      if (auto set = setAnswer(s, m->SDP); !set) {
        SendError(*s, ctx, "bad answer");
        break;
      }
    }
  }
}

}  // namespace orvane::host
