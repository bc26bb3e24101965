// proto/channels.h: the data channels of a viewer's peer connection.
//
// The host opens them before its offer, in the order of kChannels, with the delivery given
// here; the viewers find them by label. What arrives on a channel goes where its route says,
// so a further channel of a known kind is one more row.
#pragma once

#include <optional>
#include <string_view>

namespace orvane::proto {

enum class ChannelRoute {
  kControl,  // control messages (proto/ctl.h); the host answers ping on the same channel
  kInput,    // keyboard and mouse events (input/event.h), only for sessions that may send them
  kPad,      // gamepad state (pad/state.h)
};

struct ChannelSpec {
  std::string_view label;
  bool ordered = true;
  std::optional<int> max_retransmits;  // none: reliable; 0: no retransmission
  ChannelRoute route = ChannelRoute::kControl;
};

inline constexpr ChannelSpec kChannels[] = {
    {"ctl", true, std::nullopt, ChannelRoute::kControl},
    {"input", true, std::nullopt, ChannelRoute::kInput},
    // Pointer moves and gamepad state: a lost or late update must never hold up the next one.
    {"mouse", false, 0, ChannelRoute::kInput},
    {"pad", false, 0, ChannelRoute::kPad},
};

}  // namespace orvane::proto
