#include "rtc/rtp_copy.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orvane::rtc {
namespace {

// A packet: fixed header (marker set, pt 96, seq 0x1234, ts 0xA0B0C0D0, ssrc 0x01020304),
// optional CSRCs, optional extension block, payload, optional padding.
std::vector<uint8_t> Packet(int csrcs, std::vector<uint8_t> ext, std::vector<uint8_t> payload,
                            int padding) {
  std::vector<uint8_t> b = {
      uint8_t(0x80 | csrcs), 0x80 | 96, 0x12, 0x34, 0xA0, 0xB0, 0xC0, 0xD0, 1, 2, 3, 4};
  for (int i = 0; i < csrcs; ++i) b.insert(b.end(), {9, 9, 9, uint8_t(i)});
  if (!ext.empty()) {
    b[0] |= 0x10;
    b.insert(b.end(), ext.begin(), ext.end());
  }
  b.insert(b.end(), payload.begin(), payload.end());
  if (padding) {
    b[0] |= 0x20;
    for (int i = 1; i < padding; ++i) b.push_back(0);
    b.push_back(uint8_t(padding));
  }
  return b;
}

TEST(RtpCopy, StampsSessionFieldsAndTransportSequence) {
  const std::vector<uint8_t> payload = {0x65, 0xAA, 0xBB, 0xCC, 0xDD};
  // One-byte extension block with one element (id 5, 2 bytes) and padding to a word.
  const std::vector<uint8_t> one_byte = {0xBE, 0xDE, 0x00, 0x01, 0x51, 0x77, 0x88, 0x00};
  // Two-byte profile block (0x1000): left as it is, no transport sequence.
  const std::vector<uint8_t> two_byte = {0x10, 0x00, 0x00, 0x01, 0x07, 0x02, 0x11, 0x22};
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    int ext_id;
    bool want_seq;
    std::vector<uint8_t> want_other_ext;  // elements after ours, in 32-bit words
  };
  const Case cases[] = {
      {"plain", Packet(0, {}, payload, 0), 3, true, {}},
      {"csrcs and padding", Packet(2, {}, payload, 3), 3, true, {}},
      {"own one-byte extension",
       Packet(0, one_byte, payload, 0),
       3,
       true,
       {0x51, 0x77, 0x88, 0x00}},
      {"two-byte extension", Packet(1, two_byte, payload, 0), 3, false, {}},
      {"no transport sequence wanted", Packet(0, {}, payload, 0), 0, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = proto::RtpPacket::Parse(c.in);
    ASSERT_TRUE(in);
    CopyParams p{0xCAFEBABE, 111, c.ext_id};
    std::vector<uint8_t> out(CopySize(*in, p));
    ASSERT_EQ(WriteCopy(*in, p, 0xBEEF, out.data()), out.size());
    auto got = proto::RtpPacket::Parse(out);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ssrc, 0xCAFEBABEu);
    EXPECT_EQ(got->payload_type, 111);
    EXPECT_TRUE(got->marker);
    EXPECT_EQ(got->sequence, 0x1234);
    EXPECT_EQ(got->timestamp, 0xA0B0C0D0u);
    EXPECT_EQ(std::vector<uint8_t>(got->payload().begin(), got->payload().end()), payload);
    EXPECT_EQ(out[0] & 0x2f, c.in[0] & 0x2f) << "padding flag and CSRC count pass through";
    EXPECT_EQ(out.size() > c.in.size(), c.want_seq);
    if (!c.want_seq) {
      EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.end()),
                std::vector<uint8_t>(c.in.begin() + 12, c.in.end()));
      continue;
    }
    size_t ext = 12 + 4 * size_t(c.in[0] & 0x0f);
    EXPECT_EQ(out[ext], 0xBE);
    EXPECT_EQ(out[ext + 1], 0xDE);
    EXPECT_EQ(size_t(out[ext + 2] << 8 | out[ext + 3]), 1 + c.want_other_ext.size() / 4);
    EXPECT_EQ(out[ext + 4], 0x31) << "id 3, two bytes";
    EXPECT_EQ(out[ext + 5], 0xBE);
    EXPECT_EQ(out[ext + 6], 0xEF);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + ext + 8,
                                   out.begin() + ext + 8 + c.want_other_ext.size()),
              c.want_other_ext);
  }
}

// A viewer that never reports leaves at most `limit` numbered packets behind (what the RTP
// session keeps a record of until feedback comes), whatever the length of the stream; one that
// reports keeps getting every packet numbered, and the numbers run on without a gap.
TEST(TransportSeq, NumbersStopAfterLimitUnansweredAndResumeOnFeedback) {
  TransportSeq seq(5);
  for (uint16_t want = 1; want <= 5; ++want) EXPECT_EQ(seq.Next(), want);
  for (int i = 0; i < 100000; ++i) ASSERT_EQ(seq.Next(), std::nullopt) << "packet " << i;
  seq.Answered();
  EXPECT_EQ(seq.Next(), 6) << "late feedback asks for numbers again";

  TransportSeq answered(5);
  for (int i = 0; i < 100000; ++i) {
    auto n = answered.Next();
    ASSERT_EQ(n, uint16_t(i + 1)) << "packet " << i << " of a viewer that reports";
    if (i % 4 == 3) answered.Answered();
  }
}

// The writers of a connection's tracks number packets concurrently: together they never get
// past the limit.
TEST(TransportSeq, LimitHoldsAcrossWriters) {
  TransportSeq seq(1000);
  std::vector<int> given(4);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 20000; ++i) given[w] += seq.Next().has_value();
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(given[0] + given[1] + given[2] + given[3], 1000);
  EXPECT_EQ(seq.Next(), std::nullopt);
}

}  // namespace
}  // namespace orvane::rtc
