// The pipe and the capture loop against a scripted device and a clock that only moves when the
// loop sleeps.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "audio/loopback.h"
#include "audio/pipe.h"
#include "support/fake_clock.h"

namespace orvane::audio {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Write must hold its caller until the reader has taken the last byte. Here 10000 bytes leave in
// reads of at most 3000, so at least four are needed before the writer can finish.
TEST(BytePipe, WriteWaitsForTheReader) {
  BytePipe pipe;
  std::vector<uint8_t> data(10000, 7);
  std::atomic<bool> written{false};
  std::jthread writer([&] {
    EXPECT_TRUE(pipe.Write(data));
    written = true;
  });
  // Gives the writer time to return too early, which it would do if the pipe stored the data.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(written.load()) << "no buffer of its own";
  std::vector<uint8_t> got;
  uint8_t buf[3000];
  while (got.size() < data.size()) {
    auto n = pipe.Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    got.insert(got.end(), buf, buf + *n);
  }
  writer.join();
  EXPECT_EQ(got, data);
  // Closing the writing end is a normal end: the reader gets a count of 0, not an error.
  pipe.CloseWrite();
  auto end = pipe.Read(buf, sizeof buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(BytePipe, ClosedReaderFailsWaitingAndLaterWrites) {
  BytePipe pipe;
  std::vector<uint8_t> data(100, 1);
  std::jthread writer([&] {
    auto w = pipe.Write(data);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "encoder stopped");
  });
  // Gives the writer time to block first, so the close has a waiting Write to wake. The error
  // given to CloseRead stays with the pipe, and a later Write fails with the same text.
  std::this_thread::sleep_for(20ms);
  pipe.CloseRead(Error("encoder stopped"));
  writer.join();
  auto again = pipe.Write(data);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "encoder stopped");
}

// Packets queued by the test; each poll hands out what is due.
class FakeDevice final : public LoopbackDevice {
 public:
  explicit FakeDevice(MixFormat f) : format_(f) {}
  MixFormat Format() const override { return format_; }
  // Gives 0 when nothing is queued. fail_next is looked at first, so the device fails even with a
  // packet waiting.
  Result<uint32_t> NextPacketSize() override {
    if (fail_next) return Fail("next packet: device lost");
    return queue_.empty() ? 0 : queue_.front().frames;
  }
  // Must follow a NextPacketSize that was not 0, since it takes the front of the queue unchecked.
  // The packet points into current_, so its data is good until the next GetBuffer.
  Result<CapturePacket> GetBuffer() override {
    current_ = std::move(queue_.front());
    queue_.pop_front();
    CapturePacket p;
    p.frames = current_.frames;
    p.silent = current_.silent;
    p.data = current_.bytes.empty() ? nullptr : current_.bytes.data();
    return p;
  }
  // Adds up the frames handed back, so a test can check that each buffer it queued was released.
  Result<> ReleaseBuffer(uint32_t frames) override {
    released += frames;
    return {};
  }
  void Push(uint32_t frames, bool silent, uint8_t fill) {
    Queued q;
    q.frames = frames;
    q.silent = silent;
    // A packet's size in bytes is frames times block_align: 480 frames of 8 bytes make 3840.
    q.bytes.assign(size_t(frames) * size_t(format_.block_align), fill);
    queue_.push_back(std::move(q));
  }
  bool fail_next = false;
  uint64_t released = 0;

 private:
  struct Queued {
    uint32_t frames = 0;
    bool silent = false;
    std::vector<uint8_t> bytes;
  };
  MixFormat format_;
  std::deque<Queued> queue_;
  Queued current_;
};

// The device has no packets, so what the loop writes here is its own filling. It has to keep pace
// with the clock, or the recording would come out shorter than the time that passed.
TEST(CaptureLoop, FillsQuietTimeWithSilenceAtTheRealRate) {
  struct Case {
    std::string name;
    MixFormat format;
  } cases[] = {
      {"48 kHz float stereo", {2, 48000, 8, 32}},
      {"44.1 kHz 16-bit stereo", {2, 44100, 4, 16}},
      {"44.1 kHz 16-bit 5.1", {6, 44100, 12, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice dev(c.format);
    FakeClock clock;
    Context ctx;
    // The loop has no end of its own. Cancelling at 2 s of the fake clock stops it, and the loop
    // must report that as success.
    clock.AdvanceOnSleep([&](std::chrono::nanoseconds t) {
      if (t >= 2s) ctx.Cancel();
    });
    std::vector<size_t> chunks;
    writerFunc w = [&](std::span<const uint8_t> d) -> Result<> {
      for (uint8_t b : d) EXPECT_EQ(b, 0);
      chunks.push_back(d.size());
      return {};
    };
    int calls = 0;
    FormatCallback on_format = [&](int rate, int channels, bool is_float) {
      ++calls;
      EXPECT_EQ(rate, c.format.sample_rate);
      EXPECT_EQ(channels, c.format.channels);
      EXPECT_EQ(is_float, c.format.bits == 32);
    };
    ASSERT_TRUE(CaptureLoop(ctx, dev, w, on_format, clock));
    EXPECT_EQ(calls, 1);
    size_t total = 0;
    // Ten milliseconds of sound, the smallest piece the loop may write as filling: 48000 / 100 * 8
    // = 3840 bytes for the first case, 1764 and 5292 for the others.
    size_t min_chunk = size_t(c.format.sample_rate) / 100 * size_t(c.format.block_align);
    for (size_t n : chunks) {
      // A piece that cut a frame would shift the channels of everything after it.
      EXPECT_EQ(n % size_t(c.format.block_align), 0u);
      EXPECT_GE(n, min_chunk);
      total += n;
    }
    double seconds = double(total) / c.format.block_align / c.format.sample_rate;
    // Allows for a last piece not yet due at the cancel. For 48 kHz float stereo, 2 s are 768000
    // bytes, and 15 ms are 5760 of them.
    EXPECT_NEAR(seconds, 2.0, 0.015);
  }
}

TEST(CaptureLoop, WritesPacketsAndReplacesSilentOnesWithZeros) {
  FakeDevice dev({2, 48000, 8, 32});
  dev.Push(480, false, 0x11);
  dev.Push(240, true, 0x22);  // flagged silent: its bytes are not used
  dev.Push(480, false, 0x33);
  FakeClock clock;
  Context ctx;
  // Cancelled at 6 ms, before the 10 ms that the smallest piece of filling takes, so the three
  // queued packets are the only writes.
  clock.AdvanceOnSleep([&](std::chrono::nanoseconds t) {
    if (t >= 6ms) ctx.Cancel();
  });
  std::vector<std::vector<uint8_t>> writes;
  writerFunc w = [&](std::span<const uint8_t> d) -> Result<> {
    writes.emplace_back(d.begin(), d.end());
    return {};
  };
  ASSERT_TRUE(CaptureLoop(
      ctx, dev, w, [](int, int, bool) {}, clock));
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], std::vector<uint8_t>(480 * 8, 0x11));
  EXPECT_EQ(writes[1], std::vector<uint8_t>(240 * 8, 0));
  EXPECT_EQ(writes[2], std::vector<uint8_t>(480 * 8, 0x33));
  // 480 + 240 + 480: the silent packet's buffer is handed back like the others, though its bytes
  // are not read.
  EXPECT_EQ(dev.released, 1200u);
}

TEST(CaptureLoop, Failures) {
  struct Case {
    std::string name;
    bool device_fails;
    bool write_fails;
    std::string want;
  } cases[] = {
      {"device error", true, false, "next packet: device lost"},
      {"write error, buffer released first", false, true, "encoder stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice dev({2, 48000, 8, 32});
    // Both cases queue a packet. In the first the device fails before it is fetched; in the second
    // it is fetched and the write fails.
    dev.Push(480, false, 1);
    dev.fail_next = c.device_fails;
    FakeClock clock;
    // No cancel here: the loop has to end through the error. One that carried on would be reported
    // when the fake clock reaches 10 s.
    clock.AdvanceOnSleep(
        [](std::chrono::nanoseconds t) { ASSERT_LT(t, 10s) << "loop did not end"; });
    writerFunc w = [&](std::span<const uint8_t>) -> Result<> {
      if (c.write_fails) return Fail("encoder stopped");
      return {};
    };
    Context ctx;
    auto r = CaptureLoop(
        ctx, dev, w, [](int, int, bool) {}, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    if (c.write_fails) {
      // A failed write must not keep the device's buffer: its 480 frames are back although the
      // loop ended with an error.
      EXPECT_EQ(dev.released, 480u);
    }
  }
}

TEST(CheckMixFormat, OnlySixteenAndThirtyTwoBits) {
  for (int bits : {8, 24, 64}) {
    SCOPED_TRACE(bits);
    // The block size is worked out from the bits, 6 bytes for 24-bit stereo, so the format is
    // consistent and the bit depth alone is the reason for the refusal.
    auto r = CheckMixFormat({2, 48000, bits / 8 * 2, bits});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unsupported mix format: " + std::to_string(bits) + " bit");
  }
  EXPECT_TRUE(CheckMixFormat({2, 48000, 4, 16}));
  EXPECT_TRUE(CheckMixFormat({2, 48000, 8, 32}));
}

}  // namespace
}  // namespace orvane::audio
