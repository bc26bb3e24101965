#include "host/session.h"

#include <algorithm>

#include "base/format.h"
#include "host/host.h"

namespace orvane::host {

Result<> Session::send(const Context& ctx, const proto::Msg& m) {
  if (ctx.Done()) return Fail("connection ended");
  std::string text = proto::Encode(m);
  std::lock_guard lock(sendMu);
  if (!ws) return Fail("no socket");
  return ws->Write(text, kSendLimit);
}

bool Session::canKBM() {
  std::lock_guard lock(pmu);
  return KBM;
}

std::string Session::permString() const {
  if (Pad <= 0) return KBM ? "keyboard + mouse" : "view only";
  if (!KBM) return Format("pad %d", Pad);
  return "keyboard + mouse" + Format(" + pad %d", Pad);
}

std::vector<std::string> Host::names() {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, s] : sessions) out.push_back(s->DeviceName);
  }
  std::sort(out.begin(), out.end());
  // Pending guest joins ("join:" + name) come here once guests can ask to join.
  if (auto p = Pair.Current(); !p.code.empty()) out.push_back("pair:" + p.name + ":" + p.code);
  return out;
}

int Host::freePadLocked(const std::string& except) {
  std::set<int> taken;
  for (const auto& [id, s] : sessions) {
    if (id == except) continue;
    std::lock_guard lock(s->pmu);
    taken.insert(s->Pad);
  }
  for (int slot = 1; slot <= 4; ++slot) {
    if (!taken.count(slot)) return slot;
  }
  return 0;
}

int Host::freePad() {
  std::lock_guard lock(mu);
  return freePadLocked("");
}

// Until the WebRTC session layer exists, an admitted viewer is listed and told its session
// facts; no peer connection is made and no offer follows.
Result<> Host::startPeer(const Context& ctx, const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lock(mu);
    sessions[s->ID] = s;
  }
  Notify->Sessions(names());
  proto::Msg ready;
  ready.T = "ready";
  ready.Monitors = Mons;
  ready.Session = s->ID;
  {
    std::lock_guard lock(s->pmu);
    ready.Perm = s->permString();
  }
  {
    std::lock_guard lock(*Cfg);
    ready.Host = Cfg->Name;
    ready.Start = Cfg->StartMon;
  }
  (void)s->send(ctx, ready);
  return {};
}

Result<> Host::setAnswer(const std::shared_ptr<Session>&, const std::string&) {
  return Fail("no peer connection");
}

void Host::endSession(const std::shared_ptr<Session>& s, const std::string& reason) {
  std::call_once(s->closeOnce, [&] {
    {
      std::lock_guard lock(mu);
      auto it = sessions.find(s->ID);
      if (it != sessions.end() && it->second == s) sessions.erase(it);
    }
    proto::Msg bye;
    bye.T = "bye";
    bye.Error = reason;
    (void)s->send(Context(), bye);
    if (s->cancel) s->cancel();
    auto lasted = std::chrono::duration_cast<std::chrono::nanoseconds>(Now() - s->Started);
    logf("session %s: %s (%s) ended: %s, %v", s->ID, s->DeviceName, s->IP, reason,
         RoundSeconds(lasted));
    Notify->Sessions(names());
  });
}

void Host::EndAll(const std::string& reason) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, s] : sessions) live.push_back(s);
  }
  for (const auto& s : live) endSession(s, reason);
  Pair.Cancel();
  Notify->Sessions(names());
}

}  // namespace orvane::host
