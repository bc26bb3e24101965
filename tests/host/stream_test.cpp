#include "host/stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>

#include "base/log.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace orvane::host {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeClock;

// One instance started by the fake source: the test plays its reading thread through send().
struct FakeInstance {
  proto::PacketSink sink;
  std::promise<void> done_promise;
  std::shared_future<void> done = done_promise.get_future().share();
  std::once_flag ended;
  std::atomic<int> stops{0};

  void End() {
    std::call_once(ended, [&] { done_promise.set_value(); });
  }
  void Send(uint16_t seq, uint32_t ts, uint8_t body = 0) {
    std::vector<uint8_t> b = {0x80,
                              0x60,
                              uint8_t(seq >> 8),
                              uint8_t(seq),
                              uint8_t(ts >> 24),
                              uint8_t(ts >> 16),
                              uint8_t(ts >> 8),
                              uint8_t(ts),
                              1,
                              2,
                              3,
                              4,
                              body};
    sink(*proto::RtpPacket::Parse(std::move(b)));
  }
};

class FakeSource {
 public:
  Starter starter() {
    return [this](proto::PacketSink sink) { return Start(std::move(sink), 0); };
  }
  // A monitor's starter: it notes the level each instance starts at, and says "level N" for
  // what a lowered one gives up.
  VideoStarter videoStarter() {
    return [this](proto::PacketSink sink, int level) { return Start(std::move(sink), level); };
  }
  std::vector<int> levels() {
    std::lock_guard lock(mu_);
    return levels_;
  }

 private:
  Result<capture::Instance> Start(proto::PacketSink sink, int level) {
    std::shared_future<void> gate;
    {
      std::lock_guard lock(mu_);
      gate = gate_;
      ++entered_;
      cv_.notify_all();
    }
    // A slow encoder start: the test decides when it returns.
    if (gate.valid()) gate.wait();
    std::lock_guard lock(mu_);
    ++attempts_;
    if (fail_) return Fail("boom");
    auto inst = std::make_shared<FakeInstance>();
    inst->sink = std::move(sink);
    instances_.push_back(inst);
    levels_.push_back(level);
    cv_.notify_all();
    // As the contract asks: repeated stops are harmless, done fires once stopped.
    return capture::Instance{[inst] {
                               ++inst->stops;
                               inst->End();
                             },
                             inst->done, level ? "level " + std::to_string(level) : ""};
  }

 public:
  std::shared_ptr<FakeInstance> at(size_t i) {
    std::lock_guard lock(mu_);
    return i < instances_.size() ? instances_[i] : nullptr;
  }
  size_t started() {
    std::lock_guard lock(mu_);
    return instances_.size();
  }
  int attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  bool WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return instances_.size() >= n; });
  }
  void SetFail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  // Starts from now on wait until the gate opens.
  void SetGate(std::shared_future<void> gate) {
    std::lock_guard lock(mu_);
    gate_ = std::move(gate);
  }
  // Waits until n starts have begun (they may still wait at the gate).
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeInstance>> instances_;
  std::vector<int> levels_;
  int attempts_ = 0;
  int entered_ = 0;
  bool fail_ = false;
  std::shared_future<void> gate_;
};

// Records what reaches the shared track, as a peer connection's sink would see it.
class RecordingSink final : public rtc::TrackSink {
 public:
  struct Pkt {
    uint16_t seq;
    uint32_t ts;
    uint8_t body;
  };
  void Write(const proto::RtpPacket& pkt) override {
    std::lock_guard lock(mu_);
    got_.push_back({pkt.sequence, pkt.timestamp, pkt.payload().back()});
    // The rewrite is in the bytes too, not only in the parsed fields.
    auto again = proto::RtpPacket::Parse(pkt.data);
    EXPECT_EQ(again->sequence, pkt.sequence);
    EXPECT_EQ(again->timestamp, pkt.timestamp);
  }
  std::vector<Pkt> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<Pkt> got_;
};

rtc::Capability H264() { return {"video/H264", 90000, 0, "packetization-mode=1", {}}; }

class StreamTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto f = log::OpenFile(dir_ / "log.txt", 0);
    ASSERT_TRUE(f);
    log::SetOutput(*f);
    auto s = newStream("mon-0", source_.starter(), H264(), clock_);
    ASSERT_THAT(s, IsOk());
    stream_ = *s;
    sink_ = std::make_shared<RecordingSink>();
    stream_->track()->Attach(sink_);
  }
  void TearDown() override {
    stream_.reset();
    log::SetOutput(nullptr);
  }
  std::string Log() { return testing::ReadFile(dir_ / "log.txt"); }
  // Waits until only the live instances' watchers are left, i.e. every other one has decided.
  bool WaitWatchers(size_t n) {
    return Eventually([&] { return stream_->watchers() == n; });
  }

  testing::TempDir dir_;
  FakeClock clock_;
  FakeSource source_;
  std::shared_ptr<stream> stream_;
  std::shared_ptr<RecordingSink> sink_;
};

TEST_F(StreamTest, RewritesSequenceFromOneAndStampsFramesWithArrivalTime) {
  EXPECT_EQ(source_.started(), 0u) << "no source runs before the first subscriber";
  stream_->Sub(+1);
  ASSERT_EQ(source_.started(), 1u);
  double t0 = HostMs(clock_);
  auto inst = source_.at(0);
  inst->Send(5000, 777);
  clock_.Advance(3ms);  // one frame's packets may span a clock tick
  double t1 = HostMs(clock_);
  EXPECT_NEAR(t1 - t0, 3.0, 1e-9);
  inst->Send(5001, 777);
  inst->Send(5002, 3777);
  auto got = sink_->got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].seq, 1);
  EXPECT_EQ(got[1].seq, 2);
  EXPECT_EQ(got[2].seq, 3);
  EXPECT_EQ(got[0].ts, uint32_t(int64_t(t0 * 90)));
  EXPECT_EQ(got[1].ts, got[0].ts) << "packets of one frame keep the frame's timestamp";
  EXPECT_EQ(got[2].ts, uint32_t(int64_t(t1 * 90)));
  EXPECT_EQ(stream_->packets(), 3);
}

// Every way of replacing the running instance keeps the receivers' numbering continuous and
// drops what the old instance still delivers.
TEST_F(StreamTest, RestartKeepsSequenceContinuousAndTimeForward) {
  struct Case {
    const char* name;
    std::function<void(StreamTest&)> restart;
  };
  const Case cases[] = {
      {"second subscriber", [](StreamTest& t) { t.stream_->Sub(+1); }},
      {"key frame",
       [](StreamTest& t) {
         t.clock_.Advance(1600ms);
         t.stream_->KeyFrame();
       }},
      {"restart now", [](StreamTest& t) { t.stream_->restartNow(); }},
      {"instance ended by itself",
       [](StreamTest& t) {
         size_t n = t.source_.started();
         t.source_.at(n - 1)->End();
         ASSERT_TRUE(t.clock_.WaitSleepers(1));
         t.clock_.Advance(1s);
         // Counted before the advance: the watcher may start the new instance at once.
         ASSERT_TRUE(t.source_.WaitStarted(n + 1));
       }},
  };
  stream_->Sub(+1);
  uint16_t want_seq = 1;
  uint32_t last_ts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = source_.started();
    auto old = source_.at(before - 1);
    old->Send(100, 90000);
    old->Send(101, 93000);
    clock_.Advance(40ms);
    c.restart(*this);
    ASSERT_EQ(source_.started(), before + 1);
    EXPECT_GE(old->stops.load(), 1) << "the replaced instance is stopped";
    old->Send(102, 96000);  // late packet of the replaced generation
    auto fresh = source_.at(before);
    fresh->Send(0, 5);  // a new encoder starts its own numbering low
    fresh->Send(1, 3005);
    auto got = sink_->got();
    ASSERT_EQ(got.size(), size_t(want_seq) + 3);
    for (size_t i = want_seq - 1; i < got.size(); ++i) {
      EXPECT_EQ(got[i].seq, uint16_t(i + 1));
      EXPECT_GE(got[i].ts, last_ts);
      last_ts = got[i].ts;
    }
    want_seq = uint16_t(got.size() + 1);
  }
}

TEST_F(StreamTest, SequenceWrapsAfter65535) {
  stream_->Sub(+1);
  auto inst = source_.at(0);
  for (int i = 0; i < 65537; ++i) inst->Send(uint16_t(i), uint32_t(i / 10), uint8_t(i));
  auto got = sink_->got();
  ASSERT_EQ(got.size(), 65537u);
  EXPECT_EQ(got[65533].seq, 65534);
  EXPECT_EQ(got[65534].seq, 65535);
  EXPECT_EQ(got[65535].seq, 0);
  EXPECT_EQ(got[65536].seq, 1);
}

TEST_F(StreamTest, KeyFrameRestartsAtMostOncePerOneAndAHalfSeconds) {
  stream_->KeyFrame();
  EXPECT_EQ(source_.attempts(), 0) << "no subscribers: nothing";
  stream_->Sub(+1);  // starts, counts as the last restart
  struct Step {
    std::chrono::nanoseconds advance;
    size_t want_started;
  };
  const Step steps[] = {
      {0ms, 1},     // right after the start
      {1500ms, 1},  // exactly 1.5 s is not more than 1.5 s
      {1ns, 2},     // just beyond
      {0ms, 2},     // a burst right after that restart costs nothing
      {1000ms, 2}, {501ms, 3},
  };
  uint16_t seq = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.advance.count()) + " ns later");
    // Each instance has sent its first frame by now.
    ++seq;
    source_.at(source_.started() - 1)->Send(seq, 1000u * seq);
    clock_.Advance(s.advance);
    stream_->KeyFrame();
    EXPECT_EQ(source_.started(), s.want_started);
  }
  stream_->restartNow();  // not limited
  EXPECT_EQ(source_.started(), 4u);
}

// A viewer that lost the picture asks for a key frame again and again. A fresh encoder starts
// with one, so until it has sent its first packet it is left to start; one that sends nothing
// for 10 s is started over. Restarting it at every request kept a loaded host from ever getting
// a frame out.
TEST_F(StreamTest, KeyFrameRequestsLetAFreshEncoderSendItsFirstFrame) {
  stream_->Sub(+1);
  ASSERT_EQ(source_.started(), 1u);
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(2s);
    stream_->KeyFrame();
  }
  EXPECT_EQ(source_.started(), 1u) << "8 s without a first frame: still starting";
  clock_.Advance(2s);
  stream_->KeyFrame();
  EXPECT_EQ(source_.started(), 2u) << "10 s without a first frame: started over";

  source_.at(1)->Send(1, 1000);  // its key frame
  clock_.Advance(2s);
  stream_->KeyFrame();
  EXPECT_EQ(source_.started(), 3u) << "once the picture flows, a request restarts at once";
}

TEST_F(StreamTest, SubscribersCountDownToStopAndNeverBelowZero) {
  stream_->Sub(+1);
  stream_->Sub(+1);
  ASSERT_EQ(source_.started(), 2u);
  auto running = source_.at(1);
  stream_->Sub(-1);
  EXPECT_EQ(running->stops.load(), 0) << "a subscriber leaving while others watch changes nothing";
  stream_->Sub(-1);
  EXPECT_EQ(running->stops.load(), 1) << "the last one leaving stops the source";
  running->Send(9, 9);
  EXPECT_TRUE(sink_->got().empty()) << "packets in flight from the stopped instance are dropped";
  ASSERT_TRUE(WaitWatchers(0));
  stream_->Sub(-1);
  EXPECT_EQ(stream_->subs(), 0);
  clock_.Advance(5s);
  stream_->Sub(+1);
  EXPECT_EQ(stream_->subs(), 1);
  EXPECT_EQ(source_.started(), 3u) << "the stopped source's watcher never restarted it";
  source_.at(2)->Send(1, 1);
  ASSERT_EQ(sink_->got().size(), 1u);
  EXPECT_EQ(sink_->got()[0].seq, 1);
}

TEST_F(StreamTest, InstanceEndingByItselfIsStoppedAndRestartedAfterOneSecond) {
  stream_->Sub(+1);
  auto dead = source_.at(0);
  dead->End();
  ASSERT_TRUE(clock_.WaitSleepers(1));
  EXPECT_EQ(dead->stops.load(), 1) << "the ended instance's stop function releases what it held";
  EXPECT_NE(Log().find("mon-0: encoder stopped, restarting in 1 s"), std::string::npos);
  clock_.Advance(999ms);
  EXPECT_EQ(source_.started(), 1u);
  clock_.Advance(1ms);
  ASSERT_TRUE(source_.WaitStarted(2));
  source_.at(1)->Send(1, 1);
  EXPECT_EQ(sink_->got().back().seq, 1);
}

TEST_F(StreamTest, RestartTimerYieldsToWhatHappenedMeanwhile) {
  struct Case {
    const char* name;
    std::function<void(StreamTest&)> meanwhile;
    size_t want_started;
  };
  const Case cases[] = {
      {"a new subscriber restarted it", [](StreamTest& t) { t.stream_->Sub(+1); }, 2},
      {"the last subscriber left", [](StreamTest& t) { t.stream_->Sub(-1); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource source;
    auto s = newStream("mon-1", source.starter(), H264(), clock_);
    ASSERT_TRUE(s);
    stream_ = *s;
    stream_->Sub(+1);
    source.at(0)->End();
    ASSERT_TRUE(clock_.WaitSleepers(1));
    c.meanwhile(*this);
    size_t live = source.started() == 2 ? 1 : 0;
    clock_.Advance(1s);
    ASSERT_TRUE(WaitWatchers(live)) << "the waiting watcher has decided";
    EXPECT_EQ(source.started(), c.want_started);
    stream_.reset();
  }
}

TEST_F(StreamTest, FailedStartIsRetriedOnlyByTheNextRequest) {
  source_.SetFail(true);
  stream_->Sub(+1);
  EXPECT_NE(Log().find("mon-0: start encoder: boom"), std::string::npos);
  clock_.Advance(10s);
  EXPECT_EQ(source_.attempts(), 1) << "no timer retries a failed start";
  source_.SetFail(false);
  stream_->KeyFrame();
  EXPECT_EQ(source_.started(), 1u);
  EXPECT_EQ(stream_->subs(), 1);
}

// While one caller's start hangs, the others' demand changes return at once and are taken along:
// once the start returns, the stream runs exactly what the last demand asks for.
TEST_F(StreamTest, SubAndUnsubRacingASlowStartEndInTheLastDemand) {
  struct Case {
    const char* name;
    std::vector<int> meanwhile;  // Sub deltas from another task while the first start hangs
    int want_subs;
  };
  const Case cases[] = {
      {"left before the start returned", {-1}, 0},
      {"left and came back", {-1, +1}, 1},
      {"a second viewer joined", {+1}, 2},
      {"joined, then everybody left", {+1, -1, -1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource source;
    std::promise<void> gate;
    source.SetGate(gate.get_future().share());
    auto made = newStream("mon-1", source.starter(), H264(), clock_);
    ASSERT_TRUE(made);
    stream_ = *made;
    auto sink = std::make_shared<RecordingSink>();
    stream_->track()->Attach(sink);

    auto first = std::async(std::launch::async, [&] { stream_->Sub(+1); });
    ASSERT_TRUE(source.WaitEntered(1));
    auto others = std::async(std::launch::async, [&] {
      for (int d : c.meanwhile) stream_->Sub(d);
    });
    EXPECT_EQ(others.wait_for(30s), std::future_status::ready)
        << "a demand change waited for another caller's encoder start";
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the start is still under way";
    gate.set_value();
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    others.get();

    EXPECT_EQ(stream_->subs(), c.want_subs);
    size_t running = 0;
    for (size_t i = 0; i < source.started(); ++i) {
      if (source.at(i)->stops.load() == 0) ++running;
    }
    EXPECT_EQ(running, c.want_subs > 0 ? 1u : 0u) << "one instance while watched, none otherwise";
    // Only the instance that runs delivers, and its numbering follows on.
    for (size_t i = 0; i < source.started(); ++i) source.at(i)->Send(uint16_t(40 + i), 7);
    auto got = sink->got();
    ASSERT_EQ(got.size(), running);
    if (running) {
      EXPECT_EQ(got[0].seq, 1);
    }
    stream_.reset();
  }
}

// A video stream whose frames leave later and later (an encoder slower than real time, or a
// queue before the host) restarts its encoder fresh; when the picture falls behind again within
// a minute it starts the encoder a level lower, and a stream left alone starts at full settings.
TEST_F(StreamTest, LateFramesRestartTheEncoderThenLowerIt) {
  FakeSource source;
  auto made = newVideoStream("mon-2", source.videoStarter(), H264(), clock_);
  ASSERT_TRUE(made);
  stream_ = *made;
  // Frames grabbed 16.7 ms apart (1500 ticks) that leave 40 ms apart: each one 23 ms later than
  // the one before. Sent until the stream has replaced the instance.
  auto fall_behind = [&](size_t n) {
    auto inst = source.at(n);
    for (int i = 0; i < 200 && source.started() == n + 1; i++) {
      inst->Send(uint16_t(i), uint32_t(i * 1500));
      clock_.Advance(40ms);
    }
    return source.WaitStarted(n + 2);
  };
  auto log_has = [&](const std::string& text) {
    for (int i = 0; i < 3000 && Log().find(text) == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    return Log().find(text) != std::string::npos;
  };

  stream_->Sub(+1);
  ASSERT_TRUE(fall_behind(0));
  EXPECT_EQ(source.levels(), (std::vector<int>{0, 0})) << "first a fresh start, as it was";
  EXPECT_TRUE(log_has("mon-2: frames leave ")) << Log();
  EXPECT_TRUE(log_has(" ms after they were grabbed, restarting the encoder")) << Log();

  ASSERT_TRUE(fall_behind(1));
  EXPECT_EQ(source.levels(), (std::vector<int>{0, 0, 1})) << "late again: one level lower";
  EXPECT_TRUE(log_has("mon-2: the encoder cannot keep up (frames ")) << Log();
  EXPECT_TRUE(log_has(" ms old): lowered to level 1")) << Log();
  EXPECT_EQ(stream_->pictureAge().lowered, "level 1");

  // Frames on time: young, and nothing restarts.
  auto fine = source.at(2);
  for (int i = 0; i < 300; i++) {
    fine->Send(uint16_t(i), uint32_t(i * 1500));
    clock_.Advance(16667us);
  }
  ASSERT_TRUE(stream_->pictureAge().ms.has_value());
  EXPECT_LT(*stream_->pictureAge().ms, 1.0);
  EXPECT_EQ(source.started(), 3u);

  // Late a minute after the last mend: a fresh start at the level it has; soon again: lower.
  clock_.Advance(61s);
  ASSERT_TRUE(fall_behind(2));
  ASSERT_TRUE(fall_behind(3));
  EXPECT_EQ(source.levels(), (std::vector<int>{0, 0, 1, 1, 2}));

  // Left alone, then watched again: the full settings. (The mender may still be finishing the
  // last start; it then takes these changes along, so wait for the start they ask for.)
  stream_->Sub(-1);
  stream_->Sub(+1);
  ASSERT_TRUE(source.WaitStarted(6));
  EXPECT_EQ(source.levels().back(), 0);
  EXPECT_EQ(stream_->level(), 0);
}

TEST_F(StreamTest, SoundIsNotMended) {
  stream_->Sub(+1);  // a stream made by newStream, as the sound's is
  auto inst = source_.at(0);
  for (int i = 0; i < 200; i++) {
    inst->Send(uint16_t(i), uint32_t(i * 1500));
    clock_.Advance(40ms);
  }
  EXPECT_EQ(source_.started(), 1u);
  EXPECT_FALSE(stream_->pictureAge().ms.has_value());
}

TEST(HostClock, CountsMillisecondsWithMicrosecondResolution) {
  double a = hostMs();
  std::this_thread::sleep_for(2ms);
  double b = hostMs();
  EXPECT_GE(b - a, 2.0);
  EXPECT_NEAR(b * 1000, std::round(b * 1000), 1e-6) << "whole microseconds";
}

}  // namespace
}  // namespace orvane::host
