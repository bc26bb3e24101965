// rtc/capability.h: what one codec of a track is: the media type, clock, channels, format
// parameters and RTCP feedback that the offer announces for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::rtc {

struct Capability {
  std::string mime;                   // "video/H264", "video/H265", "video/AV1", "audio/opus"
  uint32_t clock_rate = 0;            // Hz
  uint16_t channels = 0;              // 0 for video
  std::string fmtp;                   // format parameters, "key=value;key=value"
  std::vector<std::string> feedback;  // RTCP feedback: "nack", "nack pli", "ccm fir"
  bool operator==(const Capability&) const = default;
};

// The payload types the engines register: the one video codec and Opus.
inline constexpr uint8_t kVideoPayloadType = 96;
inline constexpr uint8_t kAudioPayloadType = 111;
// The one-byte header extension id of the transport-wide sequence number.
inline constexpr int kTransportCCExtensionID = 3;
inline constexpr char kTransportCCExtensionURI[] =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The sound capability: Opus in stereo at 48 kHz, without RTCP feedback of its own.
Capability OpusCapability();
// True for "video/..." media types.
bool IsVideo(const Capability& cap);

}  // namespace orvane::rtc
