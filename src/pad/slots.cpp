/*
 * Searches slots 1 to 4 through padTaken for one that nobody else holds, and carries a pad message
 * through decoding and conversion to the bus.
 */
#include "pad/slots.h"

#include "base/format.h"
#include "pad/state.h"

namespace orvane::pad {

bool padTaken(const std::vector<PadHolder>& sessions, int slot, std::string_view except) {
  if (slot == 0) return false;
  for (const auto& s : sessions) {
    if (s.Session != except && s.Pad == slot) return true;
  }
  return false;
}

int freePadLocked(const std::vector<PadHolder>& sessions, std::string_view except) {
  for (int slot = 1; slot <= 4; ++slot) {
    // With session a on 1 and b on 2, excepting b gives 2, its own slot.
    if (!padTaken(sessions, slot, except)) return slot;
  }
  return 0;
}

int freePad(const std::vector<PadHolder>& sessions) { return freePadLocked(sessions, ""); }

std::optional<std::string> onPad(Bus& bus, int slot, std::string_view message, ErrorOnce& once) {
  if (slot == 0) return std::nullopt;
  auto state = DecodeState(message);
  if (!state) return std::nullopt;
  auto r = bus.Update(slot, ToReport(*state));
  // First() must run only after a failed update, since the call itself uses up the single report.
  if (r || !once.First()) return std::nullopt;
  return Format("gamepad: %v", r.error());
}

}  // namespace orvane::pad
