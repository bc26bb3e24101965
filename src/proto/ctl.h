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

// Keys matched without regard to case, unknown keys ignored; a value of the wrong type (or an
// integer with a fraction) or a message that is not one JSON object gives none.
std::optional<CtlMsg> DecodeCtl(std::string_view data);

}  // namespace orvane::proto
