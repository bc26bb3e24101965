// input/event.h: one viewer input event, as it arrives on the `input` and `mouse` channels.
//
// Each data-channel message is one JSON object. Keys are matched without regard to case,
// unknown keys are ignored and absent fields read as zero, empty or false. A message that is not
// a JSON object, or whose fields have the wrong types (an integer field with a fraction, say),
// does not decode and is dropped without a reply.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::input {

struct Event {
  std::string T;  // type: "mm", "mr", "mb", "wh", "k", "txt"
  int M = 0;      // monitor id of an absolute move
  double X = 0;   // position inside that monitor, 0 = left edge, 1 = right edge
  double Y = 0;   // 0 = top edge, 1 = bottom edge
  int DX = 0;     // relative motion in pixels, or wheel units (120 = one notch)
  int DY = 0;
  int B = 0;       // mouse button 0..4
  bool D = false;  // pressed
  std::string C;   // physical key, the browser's KeyboardEvent.code ("KeyA")
  std::string S;   // text to type
};

// A message longer than this is dropped before it is parsed: the largest valid event (200
// characters, each escaped as two \uXXXX units) is far below it, and no viewer sends more.
inline constexpr size_t kMaxEventBytes = 16 * 1024;

// The event in a data-channel message, or none when it does not decode.
std::optional<Event> DecodeEvent(std::string_view message);

}  // namespace orvane::input
