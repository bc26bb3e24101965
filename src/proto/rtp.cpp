/*
 * Parses the header of an RTP packet, checks that its variable parts fit, and lets header fields
 * be rewritten in place. Parse steps over the CSRC list and the extension, cuts off the padding
 * and keeps the bytes. Each setter changes the field and the bytes together so that they agree; it
 * does not check the length, so data must come from a packet that Parse accepted.
 */
#include "proto/rtp.h"

namespace orvane::proto {
namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  // Widened before the shift, because a byte of 0x80 or more shifted by 24 does not fit a 32-bit
  // int.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

std::optional<RtpPacket> RtpPacket::Parse(std::vector<uint8_t> bytes) {
  if (bytes.size() < 12) return std::nullopt;
  const uint8_t* p = bytes.data();
  if ((p[0] >> 6) != 2) return std::nullopt;
  bool padding = p[0] & 0x20, extension = p[0] & 0x10;
  size_t csrcs = p[0] & 0x0f;
  size_t offset = 12 + 4 * csrcs;
  if (offset > bytes.size()) return std::nullopt;
  if (extension) {
    if (offset + 4 > bytes.size()) return std::nullopt;
    // The length counts 32-bit words after the 4-byte extension header, so 2 words move offset on
    // by 12.
    size_t words = Get16(p + offset + 2);
    offset += 4 + 4 * words;
    if (offset > bytes.size()) return std::nullopt;
  }
  size_t end = bytes.size();
  if (padding) {
    size_t pad = bytes.back();
    // The last byte counts the padding including itself, so 0 is invalid. Padding may use up the
    // whole payload but not reach into the header.
    if (pad == 0 || offset + pad > end) return std::nullopt;
    end -= pad;
  }
  RtpPacket pkt;
  pkt.marker = p[1] & 0x80;
  pkt.payload_type = p[1] & 0x7f;
  pkt.sequence = Get16(p + 2);
  pkt.timestamp = Get32(p + 4);
  pkt.ssrc = Get32(p + 8);
  pkt.payload_offset = offset;
  pkt.payload_size = end - offset;
  // Moved last, since p points into bytes; the payload is kept as an offset, which stays right
  // after the move.
  pkt.data = std::move(bytes);
  return pkt;
}

void RtpPacket::SetSequence(uint16_t seq) {
  sequence = seq;
  Put16(data.data() + 2, seq);
}
void RtpPacket::SetTimestamp(uint32_t ts) {
  timestamp = ts;
  Put32(data.data() + 4, ts);
}
void RtpPacket::SetSSRC(uint32_t s) {
  ssrc = s;
  Put32(data.data() + 8, s);
}
void RtpPacket::SetPayloadType(uint8_t pt) {
  payload_type = pt & 0x7f;
  // Keeps the marker in the top bit: 0xe0 with pt 111 becomes 0xef.
  data[1] = uint8_t((data[1] & 0x80) | payload_type);
}

}  // namespace orvane::proto
