/*
 * Collects RTP packets from a test source through a mutex-guarded sink, first for video and then
 * for audio, and follows each stream from start through stop to its done future. One source serves
 * both cases in turn. A separate test expects a start with a missing program to return an error.
 */
#include "capture/test_source.h"
#include "support/matchers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace orvane::capture {
namespace {

using namespace std::chrono_literals;

TEST(TestSource, DeliversRtpUntilStoppedAndSignalsTheEnd) {
  struct Case {
    const char* name;
    bool video;
    uint8_t payload_type;
  };
  const Case cases[] = {{"video", true, 96}, {"audio", false, 111}};
  TestSource source({320, 180, 30, 300});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<proto::RtpPacket> got;
    auto sink = [&](proto::RtpPacket&& p) {
      std::lock_guard lock(mu);
      got.push_back(std::move(p));
      cv.notify_all();
    };
    auto inst = c.video ? source.StartVideo({}, sink) : source.StartAudio(sink);
    ASSERT_THAT(inst, IsOk());
    {
      // The wait releases mu while it sleeps so the sink can add packets, and the block frees it
      // before stop() is called.
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return got.size() >= 10; }));
      for (const auto& p : got) EXPECT_EQ(p.payload_type, c.payload_type);
    }
    EXPECT_EQ(inst->done.wait_for(0s), std::future_status::timeout);
    inst->stop();
    inst->stop();  // harmless
    ASSERT_EQ(inst->done.wait_for(30s), std::future_status::ready);
    size_t after = 0;
    {
      // Counted only once done is ready, so packets that arrive during stop() are allowed.
      std::lock_guard lock(mu);
      after = got.size();
    }
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mu);
    EXPECT_EQ(got.size(), after) << "nothing arrives once done";
  }
}

TEST(TestSource, MissingProgramFailsTheStart) {
  TestSource source({320, 180, 30, 300, "/nonexistent/ffmpeg"});
  auto inst = source.StartAudio([](proto::RtpPacket&&) {});
  ASSERT_FALSE(inst);
  // rfind from position 0 matches only a prefix, leaving the rest of the message free to vary.
  EXPECT_EQ(inst.error().message().rfind("start ffmpeg: ", 0), 0u) << inst.error().message();
}

}  // namespace
}  // namespace orvane::capture
