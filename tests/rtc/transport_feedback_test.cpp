/*
 * Builds compound RTCP buffers, passes them through TakeTransportFeedback and checks what is left.
 * A list of kinds becomes numbered packets and then a buffer, and the expected result is built by
 * the same helper from the packets that should remain, so the two can be compared byte for byte.
 * The call takes the address of the buffer pointer and may replace the buffer, so the tests keep
 * the old pointer for comparison and release whatever the pointer holds afterwards.
 */
#include "rtc/transport_feedback.h"

#include <gst/rtp/gstrtcpbuffer.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace orvane::rtc {
namespace {

enum Kind { kRR, kTWCC, kNACK, kPLI };

struct Packet {
  Kind kind;
  guint32 ssrc;  // its sender: tells the packets apart, so that one in the wrong place shows
};

// The packets in that order, numbered 1, 2, ...
std::vector<Packet> Numbered(const std::vector<Kind>& kinds) {
  std::vector<Packet> out;
  for (Kind k : kinds) out.push_back({k, guint32(out.size() + 1)});
  return out;
}

// One compound RTCP buffer holding the given packets in that order.
GstBuffer* Compound(const std::vector<Packet>& packets) {
  GstBuffer* buf = gst_rtcp_buffer_new(1500);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  gst_rtcp_buffer_map(buf, GST_MAP_READWRITE, &rtcp);
  for (auto [k, ssrc] : packets) {
    GstRTCPPacket p;
    if (k == kRR) {
      gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RR, &p);
      gst_rtcp_packet_rr_set_ssrc(&p, ssrc);
      continue;
    }
    gst_rtcp_buffer_add_packet(&rtcp, k == kPLI ? GST_RTCP_TYPE_PSFB : GST_RTCP_TYPE_RTPFB, &p);
    gst_rtcp_packet_fb_set_type(&p, k == kTWCC   ? GST_RTCP_RTPFB_TYPE_TWCC
                                    : k == kNACK ? GST_RTCP_RTPFB_TYPE_NACK
                                                 : GST_RTCP_PSFB_TYPE_PLI);
    gst_rtcp_packet_fb_set_sender_ssrc(&p, ssrc);
    gst_rtcp_packet_fb_set_media_ssrc(&p, 0x1234);
    if (k == kTWCC || k == kNACK) {
      // The length must be set before the FCI pointer is fetched, since a packet without FCI has
      // none to return. TWCC gets 3 words, bytes 0xA0 to 0xAB, and NACK 1 word, 0xA0 to 0xA3; a
      // PLI carries no FCI.
      guint16 words = k == kTWCC ? 3 : 1;
      gst_rtcp_packet_fb_set_fci_length(&p, words);
      guint8* fci = gst_rtcp_packet_fb_get_fci(&p);
      for (guint i = 0; i < 4u * words; ++i) fci[i] = guint8(0xA0 + i);
    }
  }
  // Unmapping after a write also shrinks the buffer from its 1500 bytes to the packets added,
  // which the size and byte comparisons rely on.
  gst_rtcp_buffer_unmap(&rtcp);
  return buf;
}

std::vector<guint8> Bytes(GstBuffer* buf) {
  std::vector<guint8> out(gst_buffer_get_size(buf));
  gst_buffer_extract(buf, 0, out.data(), out.size());
  return out;
}

class TransportFeedbackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
  }
};

TEST_F(TransportFeedbackTest, ReportsAreTakenOutAndEverythingElseKeepsItsPlace) {
  struct Case {
    const char* name;
    std::vector<Kind> in;
    int taken;
    bool empty;
  };
  const Case cases[] = {
      {"a report alone", {kTWCC}, 1, true},
      {"reports only", {kTWCC, kTWCC}, 2, true},
      {"after a receiver report", {kRR, kTWCC}, 1, false},
      {"first in the compound", {kTWCC, kRR}, 1, false},
      {"between other feedback", {kRR, kTWCC, kPLI, kTWCC, kNACK}, 2, false},
      {"no report", {kRR, kNACK, kPLI}, 0, false},
  };
  for (const Case& c : cases) {
    // A second reference makes the buffer unwritable, so the shared round covers removal that must
    // not edit the bytes in place.
    for (bool shared : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (shared ? ", buffer shared" : ""));
      const std::vector<Packet> in = Numbered(c.in);
      std::vector<Packet> rest;
      for (const Packet& p : in) {
        // The survivors keep their original numbers: RR 1, TWCC 2, PLI 3, TWCC 4, NACK 5 leaves 1,
        // 3 and 5.
        if (p.kind != kTWCC) rest.push_back(p);
      }
      GstBuffer* buf = Compound(in);
      const std::vector<guint8> before = Bytes(buf);
      GstBuffer* other = shared ? gst_buffer_ref(buf) : nullptr;
      GstBuffer* const given = buf;
      TakenFeedback taken = TakeTransportFeedback(&buf);
      EXPECT_EQ(taken.transport_cc, c.taken);
      EXPECT_EQ(taken.empty, c.empty);
      if (c.taken == 0) {
        EXPECT_EQ(buf, given) << "a buffer without reports passes as it came";
      }
      if (!c.empty) {
        // What is left is, byte for byte, a compound of the other packets alone, in order.
        GstBuffer* want = Compound(rest);
        EXPECT_EQ(Bytes(buf), Bytes(want));
        gst_buffer_unref(want);
        // Validation wants a report packet first, and in each case that gets here the first packet
        // left is the RR.
        EXPECT_TRUE(gst_rtcp_buffer_validate(buf));
      }
      if (other) {
        EXPECT_EQ(Bytes(other), before) << "whoever else holds the buffer sees it unchanged";
        gst_buffer_unref(other);
      }
      // The reference in buf is still the test's to drop, even when the result was reported empty.
      gst_buffer_unref(buf);
    }
  }
}

TEST_F(TransportFeedbackTest, WhatIsNotRtcpPassesUntouched) {
  // The top two bits of the first byte are the RTCP version, here 0 instead of 2, so these bytes
  // cannot be read as RTCP.
  const guint8 junk[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  GstBuffer* buf = gst_buffer_new_memdup(junk, sizeof junk);
  GstBuffer* in = buf;
  TakenFeedback taken = TakeTransportFeedback(&buf);
  EXPECT_EQ(taken.transport_cc, 0);
  EXPECT_FALSE(taken.empty);
  EXPECT_EQ(buf, in);
  EXPECT_EQ(Bytes(buf), std::vector<guint8>(junk, junk + sizeof junk));
  gst_buffer_unref(buf);
}

}  // namespace
}  // namespace orvane::rtc
