// Remote support on the host: the packages (admin actions supportpkg and supportrevoke), the
// hub a person's support program waits at (/support/hub), and the owner's side: the list of
// waiting people (/api/support) and taking one of them (/support/connect).
//
// Only the owner may list and take waiting people: a request passes when it comes from the
// person at this PC (the host controls' guard), or from a device this host trusts that signed
// one of the host's challenges with its key (the signed text of the signalling). Anyone else on
// the network could otherwise take over a person who waits for the owner.
//
// Threads: each route runs on its request's thread. A caller has, besides its handler, a reader
// thread and a ping thread, and once joined the viewer-to-caller pump; the handler joins them
// all before it returns.
#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/format.h"
#include "base/strings.h"
#include "host/discovery.h"
#include "host/host.h"
#include "host/person.h"
#include "host/support.h"
#include "host/verify.h"

namespace orvane::host {
namespace {

constexpr size_t kMaxSupportName = 40;
constexpr auto kWriteLimit = std::chrono::seconds(5);
constexpr auto kProofLimit = std::chrono::seconds(60);
constexpr char kGone[] = "that person is not waiting any more";
constexpr char kNotOwner[] = "only the owner's devices can see and help people waiting here";

std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) != name || eq == std::string_view::npos) continue;
    return DecodePath(pair.substr(eq + 1)).value_or("");
  }
  return {};
}

bool LowerHex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string Text(const Json& body, std::string_view key) {
  const Json* v = json::Find(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Result<> Send(WSConn& ws, const Json& m) { return ws.Write(m.dump(), kWriteLimit); }

}  // namespace

// ---- Packages ---------------------------------------------------------------------------------

std::optional<proto::SupportToken> Host::findSupportToken(const std::string& token) {
  if (!LowerHex(token, 48)) return std::nullopt;
  std::string hash = hashToken(token);
  std::lock_guard lock(*Cfg);
  if (!Cfg->SupportTokens) return std::nullopt;
  for (const auto& t : *Cfg->SupportTokens)
    if (t.Hash == hash) return t;
  return std::nullopt;
}

Json Host::supportTokens() {
  Json out = Json::array();
  std::lock_guard lock(*Cfg);
  if (Cfg->SupportTokens) {
    for (const auto& t : *Cfg->SupportTokens)
      out.push_back({{"id", t.ID}, {"name", t.Name}, {"created", FormatTime(t.Created)}});
  }
  return out;
}

Json Host::supportList() { return hub_->List(); }

Result<OrderedJson> Host::supportAction(const std::string& action, const Json& body) {
  auto save = [this]() -> Result<> {
    if (auto saved = Cfg->Save(); !saved) return Fail(saved.error().Wrap("save"));
    return {};
  };
  if (action == "supportrevoke") {
    std::string id = Text(body, "ID");
    {
      std::lock_guard lock(*Cfg);
      if (Cfg->SupportTokens)
        std::erase_if(*Cfg->SupportTokens, [&](const auto& t) { return t.ID == id; });
    }
    ORV_TRY(save());
    return OrderedJson{{"status", "ok"}};
  }
  if (action != "supportpkg") return Fail("unknown action", kHTTPError);

  std::string name = TrimSpace(Text(body, "Name"));
  if (name.empty() || name.size() > kMaxSupportName)
    return Fail("give the person a name", kHTTPError);
  std::string token = randHex(24);
  std::string helper;
  int port = 0;
  {
    std::lock_guard lock(*Cfg);
    if (!Cfg->SupportTokens) Cfg->SupportTokens.emplace();
    Cfg->SupportTokens->push_back(proto::SupportToken{randHex(4), name, hashToken(token), Now()});
    helper = Cfg->Name;
    port = Cfg->Port;
  }
  // A host configured with port 0 (tests) listens on a port of the system's choice.
  if (port == 0) port = listenPort_;
  ORV_TRY(save());
  Json hubs = nullptr;
  for (const auto& ip : LanIPs ? LanIPs() : lanIPStrings())
    hubs.push_back(Format("https://%s:%d", ip, port));
  logf("support: package made for %s", name);
  return OrderedJson{{"name", name},
                     {"helper", helper},
                     {"hubs", hubs},
                     {"fingerprint", CertFP},
                     {"token", token}};
}

// ---- The owner's proof ------------------------------------------------------------------------

bool Host::supportOwner(const Request& r) {
  if (!LocalOnly(r) && Person && Person->AtThisPC(r)) return true;
  std::string key = r.headers.Get("X-Orvane-Key"), sig = r.headers.Get("X-Orvane-Sig");
  std::string nonce = r.headers.Get("X-Orvane-Nonce");
  if (key.empty() || !ownerNonces_->Live(nonce)) return false;
  if (!VerifyDevice(key, sig, AuthPayload(hostID(), nonce))) return false;
  return trusted(key).second;
}

std::string Host::hostID() {
  std::lock_guard lock(*Cfg);
  return Cfg->HostID;
}

Response Host::serveSupportList(Request& r) {
  if (supportOwner(r)) return writeJSON(supportList());
  // A device that may prove itself learns what to sign.
  Response res = writeJSON(
      Json{{"error", kNotOwner}, {"nonce", ownerNonces_->Issue()}, {"host_id", hostID()}});
  res.status = 401;
  return res;
}

// ---- A caller waits, then is joined to the owner's viewer --------------------------------------

Response Host::serveSupportHub(Request& r) {
  auto token = findSupportToken(QueryValue(r.query, "token"));
  if (!token) return TextError(403, "unknown support token");
  auto upgraded = r.upgrade ? r.upgrade(Headers{}) : Fail("no upgrade");
  if (!upgraded) return TextError(426, "websocket upgrade required");
  std::shared_ptr<WSConn> ws = *upgraded;
  ws->SetReadLimit(kSupportMaxMessage);
  Response done;
  done.upgraded = true;

  auto caller = std::make_shared<Caller>(randHex(4), token->Name, Now(), ws);
  Context ctx = Context::WithCancel(r.ctx);
  std::jthread reader([ctx, caller] {
    for (;;) {
      auto m = caller->ws->Read(ctx);
      if (!m || !caller->Push(ctx, std::move(*m))) break;
    }
    caller->CloseIn();
  });
  std::jthread pinger([ctx, caller, clock = SupportClock](std::stop_token stop) {
    while (clock->Sleep(kSupportPing, stop)) caller->PingDue();
  });
  // Every way out: out of the hub, both sockets closed, the viewer released, threads joined
  // (members go in reverse: the threads first have their reasons to end).
  struct Leave {
    Host* h;
    std::shared_ptr<Caller> c;
    Context ctx;
    ~Leave() {
      h->hub_->Remove(c);
      c->End();
      c->ws->Close();
      ctx.Cancel();
    }
  };
  auto cancel_all = [&] {
    pinger.request_stop();
    ctx.Cancel();
    ws->Close();
  };
  {
    Leave leave{this, caller, ctx};
    hub_->Add(caller);
    logf("support: %s is waiting for help", caller->Name);
    for (bool waiting = true; waiting;) {
      switch (caller->Wait(ctx)) {
        case Caller::Event::kPing:
          if (!Send(*ws, {{"t", "ping"}})) {
            cancel_all();
            return done;
          }
          break;
        case Caller::Event::kMessage:
          break;
        case Caller::Event::kAttached:
          waiting = false;
          break;
        case Caller::Event::kClosed:
        case Caller::Event::kCancelled:
          cancel_all();
          return done;
      }
    }
    pinger.request_stop();
    ViewerConn viewer = caller->Viewer();
    logf("support: connecting to %s", caller->Name);
    if (Send(*ws, {{"t", "attach"}})) {
      Context pumps = Context::WithCancel(ctx);
      std::jthread up([&] {
        for (;;) {
          auto m = viewer.ws->Read(pumps);
          if (!m || !ws->Write(*m, kWriteLimit)) break;
        }
        pumps.Cancel();
      });
      for (;;) {
        auto m = caller->Take(pumps);
        if (!m || !viewer.ws->Write(*m, kWriteLimit)) break;
      }
      pumps.Cancel();
      viewer.ws->Close();
      ws->Close();
      up.join();
      logf("support: session with %s ended", caller->Name);
    }
    cancel_all();
  }
  return done;
}

Response Host::serveSupportConnect(Request& r) {
  if (auto refused = SameOrigin(r)) return *refused;
  std::string id = QueryValue(r.query, "id");
  if (!LowerHex(id, 8) || !hub_->Has(id)) return TextError(404, kGone);
  bool owner_here = supportOwner(r);
  auto upgraded = r.upgrade ? r.upgrade(Headers{}) : Fail("no upgrade");
  if (!upgraded) return TextError(426, "websocket upgrade required");
  std::shared_ptr<WSConn> ws = *upgraded;
  ws->SetReadLimit(kSupportMaxMessage);
  Response done;
  done.upgraded = true;
  auto refuse = [&](const std::string& text) {
    (void)Send(*ws, {{"t", "error"}, {"error", text}});
    ws->Close();
    return done;
  };

  if (!owner_here) {
    // The signalling's own challenge: the support program's `hello` follows this one.
    std::string nonce = randHex(16), host_id = hostID(), host_name;
    {
      std::lock_guard lock(*Cfg);
      host_name = Cfg->Name;
    }
    (void)Send(*ws, {{"t", "hello"}, {"nonce", nonce}, {"host", host_name}, {"host_id", host_id}});
    Context proof = Context::WithTimeout(r.ctx, kProofLimit);
    auto text = ws->Read(proof);
    if (!text) {
      ws->Close();
      return done;
    }
    auto auth = proto::DecodeMsg(*text);
    if (!auth || auth->T != "auth") {
      ws->Close();
      return done;
    }
    if (auto ok = VerifyDevice(auth->Key, auth->Sig, AuthPayload(host_id, nonce)); !ok)
      return refuse("device check failed: " + ok.error().message());
    if (!trusted(auth->Key).second) return refuse(kNotOwner);
  }

  auto caller = hub_->Take(id);
  if (!caller) return refuse(kGone);
  ViewerConn viewer{ws, Context::WithTimeout(r.ctx, SupportViewerWait)};
  caller->Attach(viewer);
  viewer.done.Wait();
  ws->Close();
  return done;
}

}  // namespace orvane::host
