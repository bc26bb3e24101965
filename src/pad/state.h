// pad/state.h: a viewer's controller state and its conversion to the XUSB report.
//
// The viewer sends its state on the `pad` channel as one JSON object per message; keys are
// matched without regard to case, unknown keys are ignored and absent ones read as 0. A message
// that is not such an object, or has a value of the wrong type, does not decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "pad/bus.h"

namespace orvane::pad {

struct State {
  uint32_t B = 0;  // bit i: button i of the browser's standard mapping is pressed (0..16)
  double LX = 0;   // left stick, -1..1, y positive = down (browser convention)
  double LY = 0;
  double RX = 0;  // right stick
  double RY = 0;
  double LT = 0;  // triggers, 0..1
  double RT = 0;
};

// Messages longer than this are dropped unread; a state takes less than 200 bytes.
inline constexpr size_t kMaxStateBytes = 4096;

std::optional<State> DecodeState(std::string_view message);

// The XUSB report of a state: button bits mapped, triggers 0..255 (a trigger reported only as
// a pressed button counts as fully pressed), sticks -32768..32767 with the y axes turned to
// count up as positive.
Report ToReport(const State& state);

}  // namespace orvane::pad
