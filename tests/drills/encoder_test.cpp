// The encoder dies in the middle of a stream: the stream starts a new one after its 1 s pause,
// the picture comes back, and what leaves the shared track runs on without a jump back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "capture/ffmpeg_source.h"
#include "support/media.h"
#include "support/xvfb.h"
#include "test_host.h"

// Last: Xlib's macros (None, Status) clash with names in the headers above.
#include <X11/Xlib.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;

// What a peer connection's sink of the shared track gets.
class Recorder final : public rtc::TrackSink {
 public:
  void Write(const proto::RtpPacket& pkt) override {
    auto copy = proto::RtpPacket::Parse(pkt.data);
    std::lock_guard lock(mu_);
    if (copy) got_.push_back(std::move(*copy));
  }
  std::vector<proto::RtpPacket> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  bool WaitCount(size_t n, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (Count() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    return Count() >= n;
  }

 private:
  std::mutex mu_;
  std::vector<proto::RtpPacket> got_;
};

// Fills the display's root window with one colour.
bool Paint(const std::string& display, unsigned long rgb) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  Window root = DefaultRootWindow(d);
  XSetWindowBackground(d, root, rgb);
  XClearWindow(d, root);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

// The ffmpeg processes grabbing this display (its number is ours alone).
std::vector<pid_t> EncodersOf(const std::string& display) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Any other process may end while it is looked at: then its file reads as an error, which
    // means "not one of ours", not a failure.
    std::string cmd;
    int fd = ::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) cmd.append(buf, size_t(n));
    ::close(fd);
    std::vector<std::string> args;
    for (size_t at = 0; at < cmd.size();) {
      size_t end = cmd.find('\0', at);
      if (end == std::string::npos) end = cmd.size();
      args.push_back(cmd.substr(at, end - at));
      at = end + 1;
    }
    if (args.empty() || std::filesystem::path(args[0]).filename() != "ffmpeg") continue;
    for (const auto& a : args) {
      if (a == display || a.rfind(display + "+", 0) == 0 || a.rfind(display + ".", 0) == 0) {
        out.push_back(pid_t(std::stoi(name)));
        break;
      }
    }
  }
  return out;
}

bool HasKeyFrame(const std::vector<proto::RtpPacket>& pkts) {
  for (const auto& p : pkts) {
    auto pl = p.payload();
    if (pl.empty()) continue;
    uint8_t type = pl[0] & 0x1f;
    if (type == 5) return true;
    if (type == 28 && pl.size() > 1 && (pl[1] & 0x1f) == 5) return true;
    if (type == 24) {
      for (size_t i = 1; i + 2 < pl.size();) {
        size_t n = size_t(pl[i]) << 8 | pl[i + 1];
        if ((pl[i + 2] & 0x1f) == 5) return true;
        i += 2 + n;
      }
    }
  }
  return false;
}

TEST(Encoder, KilledInTheMiddleOfAStreamComesBackWithSequenceAndTimeRunningOn) {
  testing::Xvfb x;
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(Paint(x.display(), 0x2080e0));  // a blue the decoded picture must show
  auto src = std::make_shared<capture::FFmpegSource>();
  src->FPS = 30;
  src->BitrateK = 2000;
  src->Codec = "h264";
  src->Display = x.display();
  testing::TestHost t({proto::Monitor{0, "screen", "Xvfb", 0, 0, 0, 0, 1280, 720, 100, true}}, src);
  auto log_file = log::OpenFile(t.dir / "host.log", 0);
  ASSERT_TRUE(log_file.has_value());
  log::SetOutput(*log_file);
  ASSERT_EQ(t.host->media.videos.size(), 1u);
  auto& video = t.host->media.videos[0];
  auto rec = std::make_shared<Recorder>();
  video->track()->Attach(rec);
  video->Sub(+1);

  ASSERT_TRUE(rec->WaitCount(100, 60s)) << "no stream from ffmpeg: " << rec->Count();
  auto encoders = EncodersOf(x.display());
  ASSERT_EQ(encoders.size(), 1u);
  size_t before = rec->Count();
  ASSERT_EQ(::kill(encoders[0], SIGKILL), 0);

  // A new encoder, with its own process, and packets from it.
  auto until = std::chrono::steady_clock::now() + 60s;
  std::vector<pid_t> now;
  while (std::chrono::steady_clock::now() < until) {
    now = EncodersOf(x.display());
    if (!now.empty() && now[0] != encoders[0]) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], encoders[0]);
  size_t restarted = rec->Count();
  ASSERT_TRUE(rec->WaitCount(restarted + 100, 60s)) << rec->Count();
  video->Sub(-1);
  video->track()->Detach(rec.get());
  log::SetOutput(nullptr);
  EXPECT_NE(testing::ReadFile(t.dir / "host.log").find("encoder stopped, restarting in 1 s"),
            std::string::npos)
      << testing::ReadFile(t.dir / "host.log");

  // Every packet follows the one before by exactly one sequence number, and no timestamp goes
  // back: the new encoder's numbering is invisible to the receivers.
  auto got = rec->Got();
  ASSERT_GT(got.size(), before);
  for (size_t i = 1; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(uint16_t(got[i].sequence - got[i - 1].sequence), 1);
    ASSERT_GE(int32_t(got[i].timestamp - got[i - 1].timestamp), 0);
  }
  // The picture comes back: the new encoder starts with a key frame that decodes to the screen.
  // From the kill on: the new process may have sent its first packets (its key frame among
  // them) before this test saw the process.
  std::vector<proto::RtpPacket> after(got.begin() + long(before), got.end());
  ASSERT_TRUE(HasKeyFrame(after));
  std::vector<proto::RtpPacket> from_key;
  for (size_t i = 0; i < after.size(); ++i) {
    if (HasKeyFrame({after[i]})) {
      // A key frame's access unit may begin with parameter sets a few packets earlier.
      size_t start = i >= 4 ? i - 4 : 0;
      from_key.assign(after.begin() + long(start), after.end());
      break;
    }
  }
  testing::Picture pic;
  std::string errors;
  ASSERT_TRUE(testing::DecodePicture(t.dir, testing::H264AnnexB(from_key), &pic, &errors))
      << errors;
  EXPECT_EQ(pic.w, 1280);
  EXPECT_GT(pic.Share(0x20, 0x80, 0xe0), 0.9);
}

}  // namespace
}  // namespace orvane
