// The relay link: a signed-in host in remote mode keeps a WebSocket open to the sign-in service,
// which announces on it the viewers that call from outside the home network. Each call is
// answered on a WebSocket of its own, over which the host runs its ordinary signalling.
#include <nlohmann/json.hpp>

#include "host/account_state.h"
#include "host/service_wire.h"

namespace orvane::host {
namespace {

// The link carries only call announcements: a few hundred bytes each.
constexpr size_t kLinkMessageLimit = 65536;

// Waits d or until ctx ends; true when the whole time passed.
bool sleep(const Context& ctx, std::chrono::milliseconds d) { return !ctx.WaitFor(d); }

std::vector<std::pair<std::string, std::string>> Bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

}  // namespace

void Host::RelayLoop(const Context& ctx) {
  auto& link = accountLink();
  RetryDelay delay(*link.clock);
  while (!ctx.Done()) {
    std::string token, mode;
    bool paused = false;
    {
      std::lock_guard lock(*Cfg);
      token = Cfg->AccountTok;
      mode = Cfg->Mode;
      paused = Cfg->Paused;
    }
    if (token.empty() || mode != "remote" || paused) {
      sleep(ctx, accountTimes.conditions);
      continue;
    }
    auto [service, allowed] = accountService();
    if (!allowed) {
      sleep(ctx, accountTimes.conditions);
      continue;
    }
    delay.Started();
    auto ended = relayOnce(ctx, service, token);
    if (ctx.Done()) break;
    auto wait = delay.Ended();
    log::Printf("remote link: %v (again in %v)", ended ? Error("link closed") : ended.error(),
                Duration{wait});
    sleep(ctx, wait);
  }
  // The calls run under ctx, which has ended: they are finishing.
  link.calls.JoinAll();
}

Result<> Host::relayOnce(const Context& ctx, const std::string& service, const std::string& token) {
  auto& link = accountLink();
  auto ws =
      link.client->Dial(ctx, wsURL(service, "/api/hosts/link"), Bearer(token), kLinkOpenLimit);
  if (!ws) return Fail(ws.error());
  log::Printf("remote: link to the sign-in service is up (reachable from outside)");
  (*ws)->SetReadLimit(kLinkMessageLimit);
  for (;;) {
    auto m = (*ws)->Read(ctx);
    if (!m) {
      (*ws)->Close();
      return Fail(m.error());
    }
    auto call = ParseCall(*m);
    if (!call) continue;

    // A call over the limit is not started.
    bool started = link.calls.Run([this, ctx, service, token, c = *call] {
      answerCall(ctx, service, token, c.id, c.from, c.ip);
    });
    if (!started)
      log::Printf("remote: call from %s dropped: %v calls are being served already", call->from,
                  kMaxRelayedCalls);
  }
}

int Host::relayedCalls() { return accountLink().calls.Running(); }

void Host::answerCall(const Context& ctx, const std::string& service, const std::string& token,
                      const std::string& id, const std::string& from, const std::string& ip) {
  RemoteOptions remote;
  if (auto ice = fetchICE(ctx, service, token)) {
    remote.ice_servers = std::move(*ice);
  } else {
    log::Printf("remote: no STUN/TURN list (%v); trying direct only", ice.error());
  }
  auto& link = accountLink();
  auto ws = link.client->Dial(ctx, wsURL(service, "/api/hosts/answer") + "?id=" + QueryEscape(id),
                              Bearer(token), kLinkOpenLimit);
  if (!ws) {
    log::Printf("remote: answer %s: %v", from, ws.error());
    return;
  }
  handleConn(ctx, *ws, CallerAddress(Call{id, from, ip}), std::move(remote));
}

Result<std::vector<proto::IceServer>> Host::fetchICE(const Context& ctx, const std::string& service,
                                                     const std::string& token) {
  ServiceRequest r;
  r.url = service + "/api/ice";
  r.headers = Bearer(token);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = "null";
  r.answer_limit = kServiceAnswerLimit;
  auto a = accountLink().client->Do(ctx, r);
  if (!a) return Fail(a.error());
  if (a->status != 200) return Fail("ice: " + a->status_text);
  if (a->truncated) return Fail("ice: answer too long");
  return ParseIceServers(a->body);
}

}  // namespace orvane::host
