// pad/slots.h: the gamepad side of a session: slot search, the `pad` channel, unplugging.
//
// The host owns the sessions and the bus; these functions take what they need, so the host
// wires them in a few lines (each session's `Pad` read under its own lock, the list collected
// under the host lock, which is taken first):
//
//   int Host::freePadLocked(const std::string& except) {   // host lock held
//     std::vector<pad::PadHolder> held;
//     for (auto& s : sessions_) { std::lock_guard l(s->pmu); held.push_back({s->ID, s->Pad}); }
//     return pad::freePadLocked(held, except);
//   }
//   int Host::freePad() { std::lock_guard l(mu_); return freePadLocked(""); }
//   bool Host::padTaken(int slot, const std::string& except)   // likewise over the same list
//   void Host::onPad(Session& s, std::string_view data) {       // the pad channel's handler
//     int slot; { std::lock_guard l(s.pmu); slot = s.Pad; }
//     if (auto line = pad::onPad(*Pads, slot, data, padErrors_)) logf("%s", *line);
//   }
//   endSession: after the input handler's Close, if the Pad read under pmu is above 0,
//   Pads->Unplug(Pad); moving a session to another slot unplugs the old one the same way.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pad/bus.h"

namespace orvane::pad {

// One live session's slot: its id and its `Pad` (0 = none).
struct PadHolder {
  std::string Session;
  int Pad = 0;
};

// The lowest slot 1..4 that no session but `except` holds; 0 when all four are taken.
// Session ids are never empty, so "" excepts nobody.
int freePadLocked(const std::vector<PadHolder>& sessions, std::string_view except);
// freePadLocked without exception.
int freePad(const std::vector<PadHolder>& sessions);
// Whether a session other than `except` holds slot; slot 0 is never taken.
bool padTaken(const std::vector<PadHolder>& sessions, int slot, std::string_view except);

// Lets only the first gamepad error in the life of the process through (one per host).
class ErrorOnce {
 public:
  bool First() { return !done_.exchange(true); }

 private:
  std::atomic<bool> done_ = false;
};

// The `pad` channel's handler for a session holding `slot`: nothing without a slot or for a
// message that does not decode; otherwise the state's report goes to the bus. Returns the line
// for the host's session log ("gamepad: ..."), only for the first error of the process.
std::optional<std::string> onPad(Bus& bus, int slot, std::string_view message, ErrorOnce& once);

}  // namespace orvane::pad
