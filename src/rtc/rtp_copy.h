// rtc/rtp_copy.h: one session's copy of a shared packet.
//
// The copy carries the session's SSRC and payload type and, when ext_id is not 0, the
// transport-wide sequence number as a one-byte header extension element (RFC 8285) with that
// id. A packet without extension gets one; a packet with one-byte extensions gets the element
// put in front of its own; a packet with another extension profile is copied without it.
// Marker, CSRCs, other extensions, payload and padding pass through unchanged.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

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

// The transport-wide sequence of one connection's copies, asked for only while the viewer
// answers it. A viewer that negotiated the extension but never reports (GStreamer's webrtcbin as
// a receiver does not) has no use for the numbers, so after `limit` numbered packets without
// any feedback the copies go out without the element, a few bytes a packet shorter; feedback that
// does arrive starts the count again. (Nothing keeps records of the numbers: the RTP session is
// never told of them, see transport_feedback.h.) Safe from any thread.
class TransportSeq {
 public:
  // About 33 s of a busy 10 Mbit/s stream, several minutes of an ordinary one.
  static constexpr uint32_t kDefaultLimit = 1u << 15;

  explicit TransportSeq(uint32_t limit = kDefaultLimit) : limit_(limit) {}

  // The number for the next copy, or none while the viewer leaves `limit` of them unanswered.
  std::optional<uint16_t> Next() {
    uint32_t n = unanswered_.load(std::memory_order_relaxed);
    do {
      if (n >= limit_) return std::nullopt;
    } while (!unanswered_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return seq_.fetch_add(1, std::memory_order_relaxed);
  }
  // Transport-cc feedback arrived.
  void Answered() { unanswered_.store(0, std::memory_order_relaxed); }

 private:
  const uint32_t limit_;
  std::atomic<uint32_t> unanswered_{0};
  std::atomic<uint16_t> seq_{1};
};

}  // namespace orvane::rtc
