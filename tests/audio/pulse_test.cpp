// The sound capture against a PulseAudio daemon of the test's own, and the whole sound source:
// a tone played into the default sink comes back as Opus RTP that decodes to that tone.
#include "support/pulse.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

#include "audio/loopback.h"
#include "base/log.h"
#include "support/matchers.h"
#include "support/media.h"
#include "support/process_usage.h"
#include "support/temp_dir.h"

namespace orvane::audio {
namespace {

using namespace std::chrono_literals;
using orvane::testing::ChildrenNamed;
using orvane::testing::PulseDaemon;
using orvane::testing::TempDir;

// Gathers the packets that the source hands to its sink and lets the test wait for a number of
// them. One mutex guards the list, so the sink may run on another thread than the test.
class Collector {
 public:
  // The returned sink keeps a bare pointer to this collector, so the collector must outlive the
  // source that calls it. The tests declare it before the source, which is therefore destroyed
  // first.
  proto::PacketSink Sink() {
    return [this](proto::RtpPacket&& p) {
      std::lock_guard lock(mu_);
      packets_.push_back(std::move(p));
      cv_.notify_all();
    };
  }
  // Here n counts all packets since the collector was made, not new ones: after WaitFor(300),
  // WaitFor(400) needs only 100 more. False means the limit passed first.
  bool WaitFor(size_t n, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return packets_.size() >= n; });
  }
  // Gives a copy taken under the lock, so the test can decode it while the sink goes on adding
  // packets.
  std::vector<proto::RtpPacket> Packets() {
    std::lock_guard lock(mu_);
    return packets_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<proto::RtpPacket> packets_;
};

// Sends the log to a file of its own for as long as it lives, so a test can search what was
// logged.
class LogCapture {
 public:
  LogCapture() {
    if (auto f = log::OpenFile(dir_ / "log.txt", 0)) log::SetOutput(*f);
  }
  // Runs before dir_ is destroyed, so the log is turned away from the file before its folder goes.
  ~LogCapture() { log::SetOutput(nullptr); }
  std::string Text() { return orvane::testing::ReadFile(dir_ / "log.txt"); }
  bool WaitFor(const std::string& text, std::chrono::seconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  TempDir dir_;
};

TEST(Capture, ReportsTheMixFormatOrRefusesIt) {
  struct Case {
    std::string name;
    std::string sink;  // empty: no output device
    // Empty when the capture must succeed. Otherwise it is the whole expected message, and the
    // format fields after it are not compared.
    std::string error;
    int rate, channels;
    bool is_float;
  } cases[] = {
      {"float mix", "sink_name=out format=float32le rate=48000 channels=2", "", 48000, 2, true},
      {"16-bit mix at 44.1 kHz", "sink_name=out format=s16le rate=44100 channels=2", "", 44100, 2,
       false},
      {"32-bit integer mix is taken as float", "sink_name=out format=s32le rate=48000 channels=6",
       "", 48000, 6, true},
      {"24-bit mix", "sink_name=out format=s24le rate=48000 channels=2",
       "unsupported mix format: 24 bit", 0, 0, false},
      {"no output device", "", "default output: no output device", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PulseDaemon pulse(c.sink);
    ASSERT_TRUE(pulse.ok()) << pulse.Log();
    pulse.Use();
    Context ctx;
    int calls = 0;
    size_t bytes = 0;
    auto r = Capture(
        ctx,
        [&](std::span<const uint8_t> d) -> Result<> {
          bytes += d.size();
          // Cancelling is how a working capture is ended. At 48000 Hz, 2 channels and 4 bytes a
          // sample, 48000 bytes are an eighth of a second of sound.
          if (bytes > 48000) ctx.Cancel();
          return {};
        },
        [&](int rate, int channels, bool is_float) {
          ++calls;
          EXPECT_EQ(rate, c.rate);
          EXPECT_EQ(channels, c.channels);
          EXPECT_EQ(is_float, c.is_float);
        });
    // A cancelled capture counts as a success, and the format is reported once, however many
    // blocks of data follow. A refused one must fail before it reports any format.
    if (c.error.empty()) {
      EXPECT_THAT(r, IsOk());
      EXPECT_EQ(calls, 1);
      EXPECT_GT(bytes, 48000u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(calls, 0);
    }
  }
}

TEST(Capture, NoSoundServer) {
  // The folder is new and empty, so no socket exists at the path that PULSE_SERVER is given. The
  // variable stays set in the process after this test.
  TempDir dir;
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "nothing")).c_str(), 1);
  // Nobody cancels this context: Capture has to return by itself when it can't connect.
  Context ctx;
  auto r = Capture(
      ctx, [](std::span<const uint8_t>) -> Result<> { return {}; }, [](int, int, bool) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "device enumerator: connection refused");
}

TEST(LoopbackAudio, SendsWhatPlaysAsOpus) {
  PulseDaemon pulse("sink_name=out format=float32le rate=48000 channels=2");
  ASSERT_TRUE(pulse.ok()) << pulse.Log();
  pulse.Use();
  auto tone = pulse.PlayTone(440, 60s);
  Collector got;
  auto inst = LoopbackAudio(got.Sink());
  ASSERT_TRUE(inst);
  // The tone starts some time into the capture (its player is a process of its own, slow to
  // start on a busy machine): capture until the last second of what was sent holds it, or the
  // deadline passes, and judge that second.
  TempDir dir;
  std::vector<int16_t> samples;
  size_t from = 0;
  auto until = std::chrono::steady_clock::now() + 60s;
  // Each pass decodes everything received so far, from the first packet on, and asks for 100
  // packets more than the pass before.
  for (size_t want = 300;; want += 100) {
    ASSERT_TRUE(got.WaitFor(want)) << pulse.Log();
    std::string errors;
    // Emptied so that the sample count, and with it the start of the last second, comes from this
    // pass alone.
    samples.clear();
    ASSERT_TRUE(orvane::testing::DecodeOpus(dir, orvane::testing::OggOpus(got.Packets()), &samples,
                                            &errors))
        << errors;
    ASSERT_GT(samples.size(), 48000u);
    from = samples.size() - 48000;
    // Passing the deadline only leaves the loop. A tone that never came is then reported by the
    // RMS check after it.
    if (orvane::testing::RMS(samples, from) > 1000.0 || std::chrono::steady_clock::now() > until)
      break;
  }
  inst->stop();
  ASSERT_EQ(inst->done.wait_for(60s), std::future_status::ready);
  // A second stop, after the source has ended, must do no harm.
  inst->stop();

  for (const auto& p : got.Packets()) ASSERT_EQ(p.payload_type, 111);
  EXPECT_GT(orvane::testing::RMS(samples, from), 1000.0);
  EXPECT_NEAR(orvane::testing::ToneHz(samples, 48000, from), 440.0, 10.0);
}

TEST(LoopbackAudio, EndsOnFailure) {
  struct Case {
    std::string name;
    std::string sink;
    // Empty means the encoder that LoopbackAudio picks itself.
    std::string program;
    bool kill_encoder;
    std::string log;
  } cases[] = {
      {"24-bit mix", "sink_name=out format=s24le rate=48000 channels=2", "", false,
       "audio capture: unsupported mix format: 24 bit"},
      {"no output device", "", "", false, "audio capture: default output: no output device"},
      {"FFmpeg missing", "sink_name=out format=float32le rate=48000 channels=2",
       "/nonexistent/ffmpeg", false,
       "audio encoder: start ffmpeg: \"/nonexistent/ffmpeg\": no such file or directory"},
      {"encoder dies while capturing", "sink_name=out format=float32le rate=48000 channels=2", "",
       true, "audio capture: encoder stopped: write stdin: broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared first and so destroyed last: whatever the source logs while it is torn down still
    // goes to this file.
    LogCapture logs;
    PulseDaemon pulse(c.sink);
    ASSERT_TRUE(pulse.ok()) << pulse.Log();
    pulse.Use();
    Collector got;
    auto inst =
        c.program.empty() ? LoopbackAudio(got.Sink()) : LoopbackAudioWith(c.program, got.Sink());
    ASSERT_TRUE(inst) << "the starter itself never fails";
    if (c.kill_encoder) {
      // The first packet proves that the encoder is up and the capture is feeding it, so the kill
      // hits a running pipeline and not its start.
      ASSERT_TRUE(got.WaitFor(1));
      auto children = ChildrenNamed("ffmpeg");
      ASSERT_EQ(children.size(), 1u);
      ::kill(children[0], SIGKILL);
    }
    // Nobody has called stop() yet: the failure alone must end the source.
    ASSERT_EQ(inst->done.wait_for(60s), std::future_status::ready) << logs.Text();
    EXPECT_NE(logs.Text().find(c.log), std::string::npos) << logs.Text();
    // Stopping a source that has already ended must return, and no encoder process may be left
    // behind.
    inst->stop();
    EXPECT_TRUE(ChildrenNamed("ffmpeg").empty());
  }
}

}  // namespace
}  // namespace orvane::audio
