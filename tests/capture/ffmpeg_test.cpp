// Real FFmpeg processes: a virtual display captured and decoded again, processes that fail,
// die or send what is not RTP, and the encoder probes.
#include "capture/ffmpeg.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "capture/encoders.h"
#include "capture/encoders_view.h"
#include "capture/ffmpeg_source.h"
#include "support/matchers.h"
#include "support/media.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"  // with Xlib, whose macros must come after gtest

namespace orvane::capture {
namespace {

using namespace std::chrono_literals;
using orvane::testing::TempDir;

// Packets collected from a source's reading thread.
class Collector {
 public:
  // The returned function keeps a pointer to this collector and runs on the source's reading
  // thread, so the collector must outlive the stream it is given to.
  proto::PacketSink Sink() {
    return [this](proto::RtpPacket&& p) {
      std::lock_guard lock(mu_);
      packets_.push_back(std::move(p));
      cv_.notify_all();
    };
  }
  // Waits until n packets arrived, or fails after the limit.
  bool WaitFor(size_t n, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu_);
    // The condition is tested under the lock before sleeping, so packets that came before the call
    // count too. After a timeout the result is that of one last test.
    return cv_.wait_for(lock, limit, [&] { return packets_.size() >= n; });
  }
  std::vector<proto::RtpPacket> Packets() {
    std::lock_guard lock(mu_);
    return packets_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return packets_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<proto::RtpPacket> packets_;
};

// The process log goes to a file the test reads.
class LogCapture {
 public:
  LogCapture() {
    auto f = log::OpenFile(dir_ / "log.txt", 0);
    if (f) log::SetOutput(*f);
  }
  // Runs before dir_ is destroyed, so the log has let go of the file by then.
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

bool Ready(const std::shared_future<void>& done, std::chrono::seconds limit = 60s) {
  return done.wait_for(limit) == std::future_status::ready;
}

// Paints the root window of the display in two halves: red on the left, blue on the right.
void PaintHalves(const std::string& display, int w, int h) {
  Display* d = XOpenDisplay(display.c_str());
  // A failed ASSERT leaves this function but not the calling test, which then goes on with an
  // unpainted screen.
  ASSERT_NE(d, nullptr);
  int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, 0xff0000);
  XFillRectangle(d, root, gc, 0, 0, unsigned(w / 2), unsigned(h));
  XSetForeground(d, gc, 0x0000ff);
  XFillRectangle(d, root, gc, w / 2, 0, unsigned(w - w / 2), unsigned(h));
  XFreeGC(d, gc);
  // Waits until the server has carried out the drawing, so a capture started after the return
  // finds the colours in place.
  XSync(d, False);
  XCloseDisplay(d);
}

// The two monitors are halves of one 1280x480 screen, so the colour tells which rectangle was
// grabbed. Decoding the stream again checks size and content, not just that packets flow. With a
// limit of 240 lines the right half comes out 640 * 240 / 480 = 320 wide.
TEST(FFmpegSource, CapturesEachMonitorOfTheDisplay) {
  orvane::testing::Xvfb x("1280x480x24");
  ASSERT_TRUE(x.ok());
  PaintHalves(x.display(), 1280, 480);

  struct Case {
    std::string name;
    int x;
    int max_height;
    std::string encoder_family;
    int want_w, want_h;
    int r, g, b;
  } cases[] = {
      {"left monitor", 0, 0, "auto", 640, 480, 255, 0, 0},
      {"right monitor, scaled to 240 lines", 640, 240, "", 320, 240, 0, 0, 255},
      // No NVIDIA card here: the family finds no encoder and the automatic choice streams.
      {"unavailable family falls back", 640, 0, "nvenc", 640, 480, 0, 0, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = std::make_shared<config::Config>();
    cfg->FPS = 30;
    cfg->BitrateK = 4000;
    cfg->MaxHeight = c.max_height;
    cfg->Encoder = c.encoder_family;
    FFmpegSource src;
    src.FPS = 60;
    src.BitrateK = 20000;
    src.Codec = "h264";
    src.Cfg = cfg;
    src.Display = x.display();
    proto::Monitor mon;
    mon.X = c.x;
    mon.W = 640;
    mon.H = 480;

    Collector got;
    auto inst = src.StartVideo(mon, got.Sink());
    ASSERT_THAT(inst, IsOk());
    ASSERT_TRUE(got.WaitFor(40)) << "packets: " << got.Count();
    inst->stop();
    // Waiting for done makes the copy taken below complete: no packet is handed over after it.
    ASSERT_TRUE(Ready(inst->done));
    inst->stop();  // again, after the exit: nothing happens

    auto packets = got.Packets();
    for (const auto& p : packets) ASSERT_EQ(p.payload_type, 96);
    TempDir dir;
    orvane::testing::Picture pic;
    std::string errors;
    ASSERT_TRUE(
        orvane::testing::DecodePicture(dir, orvane::testing::H264AnnexB(packets), &pic, &errors))
        << errors;
    EXPECT_EQ(pic.w, c.want_w);
    EXPECT_EQ(pic.h, c.want_h);
    // A share below 1 leaves room for pixels that lossy coding shifts away from the exact colour.
    EXPECT_GT(pic.Share(c.r, c.g, c.b), 0.9);
  }
}

// One program is given by path, the other by a bare name that has to be looked up. Both fail for
// the same reason, and the message quotes the program as given. The start itself fails, so no X
// server has to stand behind :0.
TEST(FFmpegSource, StartErrors) {
  struct Case {
    std::string program;
    std::string want;
  } cases[] = {
      {"/nonexistent/ffmpeg", "start ffmpeg: \"/nonexistent/ffmpeg\": no such file or directory"},
      {"orvane-no-such-ffmpeg",
       "start ffmpeg: \"orvane-no-such-ffmpeg\": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    FFmpegSource src;
    src.Program = c.program;
    src.Display = ":0";
    proto::Monitor mon;
    mon.W = 64;
    mon.H = 64;
    auto inst = src.StartVideo(mon, [](proto::RtpPacket&&) {});
    ASSERT_FALSE(inst);
    EXPECT_EQ(inst.error().message(), c.want);
  }
  FFmpegSource src;
  auto audio = src.StartAudio([](proto::RtpPacket&&) {});
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().message(), "no audio");
}

TEST(FFmpegSource, DisplayGoneEndsTheInstance) {
  LogCapture logs;
  auto x = std::make_unique<orvane::testing::Xvfb>("320x240x24");
  ASSERT_TRUE(x->ok());
  FFmpegSource src;
  src.FPS = 30;
  src.Codec = "h264";
  src.Display = x->display();
  proto::Monitor mon;
  mon.W = 320;
  mon.H = 240;
  Collector got;
  auto inst = src.StartVideo(mon, got.Sink());
  ASSERT_THAT(inst, IsOk());
  ASSERT_TRUE(got.WaitFor(5));
  x.reset();  // the X server goes away under FFmpeg
  ASSERT_TRUE(Ready(inst->done));
  size_t after = got.Count();
  // Gives a late packet time to show up: done must not be reported before the last call of the
  // sink.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(got.Count(), after) << "no packet after done";
  inst->stop();
  inst->stop();
}

// Sends one UDP datagram to the loopback address and returns the count of bytes sent, or -1. An
// empty vector makes a datagram too, one with no payload, and the test below relies on that.
int SendTo(int port, const std::vector<uint8_t>& bytes) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(port));
  ssize_t n =
      ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  return int(n);
}

TEST(Start, DropsDatagramsThatAreNotRTP) {
  // FFmpeg sends MPEG-TS (version bits 01) to the port; the test adds a few datagrams of its own.
  std::atomic<int> port{0};
  Collector got;
  auto stream = Start(
      [&](int p) {
        // Start picks the port and passes it to this builder; it is kept so that the test can send
        // to the same one.
        port = p;
        return std::vector<std::string>{
            "-hide_banner", "-loglevel", "error",
            "-nostdin",     "-re",       "-f",
            "lavfi",        "-i",        "testsrc=size=160x120:rate=30",
            "-t",           "30",        "-c:v",
            "mpeg2video",   "-f",        "mpegts",
            "-pkt_size",    "1316",      "udp://127.0.0.1:" + std::to_string(p)};
      },
      false, got.Sink());
  ASSERT_THAT(stream, IsOk());
  std::this_thread::sleep_for(500ms);
  // A valid packet: 0x80 is version 2, 0x60 payload type 96, 0x00 0x07 sequence number 7, then
  // come timestamp 1 and source 2, which completes the 12 bytes of header. Two bytes of payload
  // make 14.
  std::vector<uint8_t> rtp = {0x80, 0x60, 0x00, 0x07, 0, 0, 0, 1, 0, 0, 0, 2, 0xaa, 0xbb};
  // An empty datagram, a header cut after one byte, a full header whose first byte 0x40 means
  // version 1, and 1600 bytes of 0xff, whose version bits read 3.
  std::vector<std::vector<uint8_t>> junk = {
      {}, {0x80}, {0x40, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2}, std::vector<uint8_t>(1600, 0xff)};
  for (const auto& j : junk) SendTo(port, j);
  // Sent after the junk, so the wait below can't end before the junk has been sent as well.
  SendTo(port, rtp);
  ASSERT_TRUE(got.WaitFor(1, 30s));
  // FFmpeg sends at the pace of real time for 30 seconds, so more of its datagrams can come in
  // during this pause, and one let through would raise the count.
  std::this_thread::sleep_for(300ms);
  auto packets = got.Packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].sequence, 7);
  EXPECT_EQ(packets[0].data.size(), rtp.size());
  (*stream)->Stop();
  EXPECT_TRUE(Ready((*stream)->Done()));
}

// Start succeeds, because the process itself can be started. The unknown encoder shows only
// afterwards, through the exit and the line FFmpeg writes to standard error.
TEST(Start, LogsStandardErrorAndReportsTheExit) {
  LogCapture logs;
  Collector got;
  auto stream = Start(
      [](int p) {
        return std::vector<std::string>{"-hide_banner",
                                        "-loglevel",
                                        "error",
                                        "-nostdin",
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        "color=c=black:s=64x64",
                                        "-frames:v",
                                        "1",
                                        "-c:v",
                                        "orvane_no_such_encoder",
                                        "-f",
                                        "rtp",
                                        "rtp://127.0.0.1:" + std::to_string(p)};
      },
      false, got.Sink());
  ASSERT_THAT(stream, IsOk());
  ASSERT_TRUE(Ready((*stream)->Done()));
  EXPECT_TRUE(logs.WaitFor("ffmpeg: Unknown encoder 'orvane_no_such_encoder'")) << logs.Text();
  (*stream)->Stop();
  (*stream)->Stop();
}

TEST(Start, StandardInputFeedsTheEncoder) {
  Collector got;
  auto stream = Start([](int p) { return AudioArgs("s16le", 48000, 2, p); }, true, got.Sink());
  ASSERT_THAT(stream, IsOk());
  // Two channels of 2-byte samples at 48000 a second make 192000 bytes a second, so a tenth is
  // 19200 bytes.
  std::vector<uint8_t> silence(48000 * 4 / 10);  // 100 ms
  // Feeds at most 600 * 100 ms, a minute of sound, and stops early once five packets are out.
  for (int i = 0; i < 600 && got.Count() < 5; ++i) {
    ASSERT_TRUE((*stream)->WriteStdin(silence));
  }
  ASSERT_TRUE(got.WaitFor(5));
  for (const auto& p : got.Packets()) EXPECT_EQ(p.payload_type, 111);
  (*stream)->Stop();
  ASSERT_TRUE(Ready((*stream)->Done()));
  // With the process gone, a write has to report failure and must not end the test through a
  // broken pipe signal.
  EXPECT_FALSE((*stream)->WriteStdin(silence));
}

// Live sound must not wait for FFmpeg to study its input: with its default probing it reads about
// a second of samples before it encodes the first, and the sound of a session would start that
// much after the picture. A fifth of a second of sound, and no more, already comes out as Opus.
TEST(Start, RawSoundIsEncodedWithoutASecondOfLookAhead) {
  Collector got;
  auto stream = Start([](int p) { return AudioArgs("s16le", 48000, 2, p); }, true, got.Sink());
  ASSERT_THAT(stream, IsOk());
  std::vector<uint8_t> sound(48000 * 4 / 5);  // 200 ms
  // The pipe stays open after this write. Closing it would let FFmpeg flush at the end of its
  // input, and a packet would come out even with long probing.
  ASSERT_TRUE((*stream)->WriteStdin(sound));
  EXPECT_TRUE(got.WaitFor(1, 30s));
  (*stream)->Stop();
  // The reader may still be handing over a packet: got must outlive it.
  ASSERT_TRUE(Ready((*stream)->Done()));
}

// Encoder and PickEncoder answer with an empty name when nothing fits: an unknown codec, no
// software encoder for HEVC, or a family that doesn't exist. ResolveEncoder gives a name even for
// vp8, where it falls back to libx264, and an encoder asked for by name comes back unchanged.
TEST(Encoders, ProbesThisFFmpeg) {
  EXPECT_TRUE(Works("libx264"));
  EXPECT_FALSE(Works("orvane_no_such_encoder"));
  EXPECT_EQ(Encoder("h264").empty(), false);
  EXPECT_EQ(Encoder("vp8"), "");
  EXPECT_EQ(PickEncoder("h264", "software"), "libx264");
  EXPECT_EQ(PickEncoder("hevc", "software"), "");
  EXPECT_EQ(PickEncoder("h264", "turbo"), "");
  EncoderMap table = Available();
  // Guards the next line: operator[] would add an empty list for a missing codec, and back() on an
  // empty list is undefined.
  ASSERT_TRUE(table.count("h264"));
  EXPECT_EQ(table["h264"].back(), "software");
  EXPECT_EQ(ResolveEncoder("vp8", ""), "libx264");
  EXPECT_EQ(ResolveEncoder("h264", "h264_amf"), "h264_amf");
}

// Three ways to fail must all give false: a program that hangs, one that exits with an error and
// one that doesn't exist. The script uses exec so that sleep takes the place of the shell; killing
// the probed process then ends the sleep too.
TEST(Encoders, HungProbeIsCutOff) {
  TempDir dir;
  orvane::testing::WriteFile(dir / "ffmpeg", "#!/bin/sh\nexec sleep 600\n");
  ::chmod((dir / "ffmpeg").c_str(), 0755);
  orvane::testing::WriteFile(dir / "failing", "#!/bin/sh\nexit 1\n");
  ::chmod((dir / "failing").c_str(), 0755);
  EXPECT_FALSE(Probe(dir / "ffmpeg", "libx264", 500ms));
  EXPECT_FALSE(Probe(dir / "failing", "libx264", 30s));
  EXPECT_FALSE(Probe(dir / "missing", "libx264", 30s));
  EXPECT_TRUE(Probe("/usr/bin/ffmpeg", "libx264", 60s));
}

// Get must return at once with an empty table while the lister runs. The lister blocks until this
// thread sets release further down, so a Get that waited for the result would hang the test.
TEST(EncodersView, ProbesOnceInTheBackground) {
  EncodersView view;
  EXPECT_TRUE(view.Get().empty()) << "no lister";
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  view.SetLister([&] {
    ++calls;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return EncoderMap{{"h264", {"software"}}};
  });
  EXPECT_TRUE(view.Get().empty()) << "still probing";
  EXPECT_TRUE(view.Get().empty());
  {
    // Changed under the lock, so the lister can't miss the notification between testing the flag
    // and going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EncoderMap got;
  // Polls for up to 3000 * 10 ms = 30 s. These repeated calls also put the count below to the
  // test: none of them may start another probe.
  for (int i = 0; i < 3000 && got.empty(); ++i) {
    got = view.Get();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(got, (EncoderMap{{"h264", {"software"}}}));
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace orvane::capture
