// proto/channels.h: the data channels of a viewer's peer connection.
//
// The host opens them before its offer, in the order of kChannels, with the delivery given
// here; the viewers find them by label. What arrives on a channel goes where its route says,
// so a further channel of a known kind is one more row.
//
// Each channel also says how much of a viewer's sending the host takes in before it has handled
// it: a message over max_message bytes is dropped where it arrives, before it is copied (the
// largest real message of each kind is far below: ctl and input 16 KiB, pad 4 KiB), and at
// most max_waiting messages of a channel wait for their handler, later ones are dropped until it
// caught up. The input channels' handler only decodes and queues (input/feed.h), so their
// waiting room fills only when the host cannot even read as fast as a viewer sends.
#pragma once

#include <cstddef>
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
  size_t max_message = 0;
  size_t max_waiting = 0;
};

inline constexpr size_t kMaxCtlBytes = 16 * 1024;
inline constexpr size_t kMaxInputBytes = 16 * 1024;
inline constexpr size_t kMaxPadBytes = 4 * 1024;

inline constexpr ChannelSpec kChannels[] = {
    {"ctl", true, std::nullopt, ChannelRoute::kControl, kMaxCtlBytes, 64},
    {"input", true, std::nullopt, ChannelRoute::kInput, kMaxInputBytes, 256},
    // Pointer moves and gamepad state: a lost or late update must never hold up the next one.
    {"mouse", false, 0, ChannelRoute::kInput, kMaxInputBytes, 256},
    {"pad", false, 0, ChannelRoute::kPad, kMaxPadBytes, 32},
};

}  // namespace orvane::proto
