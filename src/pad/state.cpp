#include "pad/state.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace orvane::pad {

namespace {

// XUSB bit for each bit of the standard mapping; 0 for the triggers (6 and 7), which become the
// analogue trigger values instead.
constexpr uint16_t kButtonBits[17] = {
    0x1000,  // 0 A
    0x2000,  // 1 B
    0x4000,  // 2 X
    0x8000,  // 3 Y
    0x0100,  // 4 left shoulder
    0x0200,  // 5 right shoulder
    0,       // 6 left trigger
    0,       // 7 right trigger
    0x0020,  // 8 back
    0x0010,  // 9 start
    0x0040,  // 10 left thumb
    0x0080,  // 11 right thumb
    0x0001,  // 12 D-pad up
    0x0002,  // 13 D-pad down
    0x0004,  // 14 D-pad left
    0x0008,  // 15 D-pad right
    0x0400,  // 16 guide
};

uint8_t Trigger(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 1) return 255;
  return uint8_t(std::trunc(v * 255 + 0.5));
}

int16_t Axis(double v) {
  if (std::isnan(v)) return 0;
  v = std::clamp(v, -1.0, 1.0);
  return int16_t(v >= 0 ? std::trunc(v * 32767) : std::trunc(v * 32768));
}

}  // namespace

std::optional<State> DecodeState(std::string_view message) {
  if (message.size() > kMaxStateBytes) return std::nullopt;
  auto obj = json::ParseObject(message);
  if (!obj) return std::nullopt;
  State s;
  int64_t b = 0;
  bool ok = json::Read(*obj, "b", b) && json::Read(*obj, "lx", s.LX) &&
            json::Read(*obj, "ly", s.LY) && json::Read(*obj, "rx", s.RX) &&
            json::Read(*obj, "ry", s.RY) && json::Read(*obj, "lt", s.LT) &&
            json::Read(*obj, "rt", s.RT);
  if (!ok || b < 0 || b > int64_t(UINT32_MAX)) return std::nullopt;
  s.B = uint32_t(b);
  return s;
}

Report ToReport(const State& s) {
  Report r;
  for (int i = 0; i < 17; ++i) {
    if (s.B & (1u << i)) r.Buttons |= kButtonBits[i];
  }
  double lt = s.LT, rt = s.RT;
  if ((s.B & (1u << 6)) && lt == 0) lt = 1;
  if ((s.B & (1u << 7)) && rt == 0) rt = 1;
  r.LeftTrigger = Trigger(lt);
  r.RightTrigger = Trigger(rt);
  r.LX = Axis(s.LX);
  r.LY = Axis(-s.LY);
  r.RX = Axis(s.RX);
  r.RY = Axis(-s.RY);
  return r;
}

}  // namespace orvane::pad
