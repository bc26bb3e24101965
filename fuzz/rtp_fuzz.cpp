// Datagrams from the capture socket: the parser accepts only what it can describe.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "proto/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orvane::proto::RtpPacket;
  auto pkt = RtpPacket::Parse(std::vector<uint8_t>(data, data + size));
  if (!pkt) return 0;
  if (pkt->payload_offset + pkt->payload_size > pkt->data.size()) std::abort();
  uint32_t ssrc = pkt->ssrc;
  pkt->SetSequence(uint16_t(pkt->sequence + 1));
  pkt->SetTimestamp(pkt->timestamp + 90);
  auto again = RtpPacket::Parse(pkt->data);
  if (!again || again->ssrc != ssrc || again->payload_size != pkt->payload_size) std::abort();
  return 0;
}
