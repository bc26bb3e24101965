#include "rtc/rtp_copy.h"

#include <cstring>

namespace orvane::rtc {
namespace {

constexpr uint16_t kOneByteProfile = 0xBEDE;
constexpr size_t kElement = 4;  // id/length byte, two bytes of sequence, one byte of padding

struct Layout {
  size_t header;     // fixed header and CSRCs
  bool has_ext;      // the packet carries an extension block
  uint16_t profile;  // its profile
  size_t ext_words;  // its length in 32-bit words
  bool add;          // the copy carries our element
};

Layout Look(const proto::RtpPacket& pkt, const CopyParams& p) {
  const uint8_t* d = pkt.data.data();
  Layout l{};
  l.header = 12 + 4 * size_t(d[0] & 0x0f);
  l.has_ext = d[0] & 0x10;
  if (l.has_ext) {
    l.profile = uint16_t(d[l.header] << 8 | d[l.header + 1]);
    l.ext_words = size_t(d[l.header + 2] << 8 | d[l.header + 3]);
  }
  l.add = p.ext_id > 0 && p.ext_id < 15 && (!l.has_ext || l.profile == kOneByteProfile);
  return l;
}

void Put16(uint8_t* o, uint16_t v) {
  o[0] = uint8_t(v >> 8);
  o[1] = uint8_t(v);
}

}  // namespace

size_t CopySize(const proto::RtpPacket& pkt, const CopyParams& p) {
  Layout l = Look(pkt, p);
  if (!l.add) return pkt.data.size();
  return pkt.data.size() + kElement + (l.has_ext ? 0 : 4);
}

size_t WriteCopy(const proto::RtpPacket& pkt, const CopyParams& p, uint16_t transport_seq,
                 uint8_t* out) {
  const uint8_t* in = pkt.data.data();
  const size_t size = pkt.data.size();
  Layout l = Look(pkt, p);
  uint8_t* o = out;
  std::memcpy(o, in, l.header);
  o[1] = uint8_t((in[1] & 0x80) | (p.payload_type & 0x7f));
  o[8] = uint8_t(p.ssrc >> 24);
  o[9] = uint8_t(p.ssrc >> 16);
  o[10] = uint8_t(p.ssrc >> 8);
  o[11] = uint8_t(p.ssrc);
  if (!l.add) {
    std::memcpy(o + l.header, in + l.header, size - l.header);
    return size;
  }
  o[0] |= 0x10;
  o += l.header;
  size_t rest = l.header;  // where the bytes after the extension block start in the input
  Put16(o, kOneByteProfile);
  Put16(o + 2, uint16_t(l.ext_words + 1));
  o += 4;
  o[0] = uint8_t(p.ext_id << 4 | 1);  // length field is bytes - 1
  Put16(o + 1, transport_seq);
  o[3] = 0;
  o += kElement;
  if (l.has_ext) {
    std::memcpy(o, in + l.header + 4, 4 * l.ext_words);
    o += 4 * l.ext_words;
    rest = l.header + 4 + 4 * l.ext_words;
  }
  std::memcpy(o, in + rest, size - rest);
  o += size - rest;
  return size_t(o - out);
}

}  // namespace orvane::rtc
