// proto/ctl.h: the control channel's message (ctlMsg), as a viewer sends it on `ctl`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // CtlMsg holds a Json

#include "base/json.h"

namespace orvane::proto {

struct CtlMsg {
  std::string t;                // key, sub, ping, quality, release
  int64_t kbps = 0;             // quality: bitrate, 0 = unchanged
  std::optional<int64_t> maxh;  // quality: highest picture height, when present
  std::vector<int64_t> mons;    // key, sub: monitor positions
  std::optional<bool> audio;    // sub: sound on or off, when present
  Json c = 0;                   // ping: the viewer's clock, echoed back
};

// Control messages are tiny; anything larger is not one.
inline constexpr size_t kMaxCtl = 16 * 1024;

// The host's own part of the latency for one monitor position: how long its frames take from
// the grab to the send, and what its encoder gave up to keep up ("30 fps"; empty: nothing).
struct MonitorAge {
  std::optional<double> ms;  // none: the monitor's encoder does not run
  std::string lowered;
};

// The `age` message the host sends on `ctl` after each `pong`, one entry per monitor position:
// {"t":"age","mons":[{"ms":12.5},{"ms":31.2,"low":"30 fps"},{"ms":null}]}, milliseconds to one
// decimal. Viewers that do not know it ignore it, as they ignore every unknown `t`.
std::string EncodeAge(const std::vector<MonitorAge>& mons);

// Keys matched without regard to case, unknown keys ignored; a value of the wrong type (or an
// integer with a fraction) or a message that is not one JSON object gives none.
std::optional<CtlMsg> DecodeCtl(std::string_view data);

}  // namespace orvane::proto
