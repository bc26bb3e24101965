/*
 * Sends a viewer's messages and reads its input rights, each under the lock that guards it.
 */
#include "host/session.h"

#include "base/format.h"

namespace orvane::host {

Result<> Session::send(const Context& ctx, const proto::Msg& m) {
  if (ctx.Done()) return Fail("connection ended");
  // Encoded before sendMu is taken, so other senders wait only for the write.
  std::string text = proto::Encode(m);
  std::lock_guard lock(sendMu);
  if (!ws) return Fail("no socket");
  return ws->Write(text, kSendLimit);
}

bool Session::canKBM() {
  MutexLock lock(pmu);
  return KBM;
}

std::string Session::permString() const {
  if (Pad <= 0) return KBM ? "keyboard + mouse" : "view only";
  if (!KBM) return Format("pad %d", Pad);
  return "keyboard + mouse" + Format(" + pad %d", Pad);
}

}  // namespace orvane::host
