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

namespace {
std::vector<pad::PadHolder> padHoldersLocked(
    const std::map<std::string, std::shared_ptr<Session>>& sessions) {
  std::vector<pad::PadHolder> held;
  for (const auto& [id, s] : sessions) {
    std::lock_guard lock(s->pmu);
    held.push_back({id, s->Pad});
  }
  return held;
}
}  // namespace

int Host::freePadLocked(const std::string& except) {
  return pad::freePadLocked(padHoldersLocked(sessions), except);
}

int Host::freePad() {
  std::lock_guard lock(mu);
  return freePadLocked("");
}

bool Host::padTaken(int slot, const std::string& except) {
  return pad::padTaken(padHoldersLocked(sessions), slot, except);
}

}  // namespace orvane::host
