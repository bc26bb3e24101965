// rtc/rtp_copy.h: one session's copy of a shared packet.
//
// The copy carries the session's SSRC and payload type and, when ext_id is not 0, the
// transport-wide sequence number as a one-byte header extension element (RFC 8285) with that
// id. A packet without extension gets one; a packet with one-byte extensions gets the element
// put in front of its own; a packet with another extension profile is copied without it.
// Marker, CSRCs, other extensions, payload and padding pass through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/rtp.h"

namespace orvane::rtc {

struct CopyParams {
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  int ext_id = 0;  // 1-14, 0 for none
};

// The size of the copy.
size_t CopySize(const proto::RtpPacket& pkt, const CopyParams& p);
// Writes the copy into out, which holds CopySize bytes; returns the size written.
size_t WriteCopy(const proto::RtpPacket& pkt, const CopyParams& p, uint16_t transport_seq,
                 uint8_t* out);

}  // namespace orvane::rtc
