// proto/rtp.h: one RTP packet (RFC 3550), parsed in place.
//
// The packet keeps its datagram bytes; the setters rewrite the header fields in those bytes, so a
// packet travels from the capture socket to the tracks without being copied.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace orvane::proto {

struct RtpPacket {
  std::vector<uint8_t> data;  // the whole packet as received
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  size_t payload_offset = 0;  // after the CSRC list and any header extension
  size_t payload_size = 0;    // without padding

  // Version 2 packets only; none for anything shorter or malformed.
  static std::optional<RtpPacket> Parse(std::vector<uint8_t> bytes);

  std::span<const uint8_t> payload() const { return {data.data() + payload_offset, payload_size}; }
  void SetSequence(uint16_t seq);
  void SetTimestamp(uint32_t ts);
  void SetSSRC(uint32_t ssrc);
  void SetPayloadType(uint8_t pt);
};

// Receives the packets of one media source, one call per packet, on the source's reading thread.
using PacketSink = std::function<void(RtpPacket&&)>;

}  // namespace orvane::proto
