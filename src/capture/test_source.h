// capture/test_source.h: a media source for tests and measurements: FFmpeg's generated picture
// (testsrc2) and tone (sine), encoded like the real capture (H.264 Constrained Baseline with
// libx264, Opus) and sent as RTP to a loopback UDP port that the instance reads.
//
// Each instance is one ffmpeg process with a reading thread and a waiting thread. The waiting
// thread ends the reader when the process ends and then fires `done`; stop kills the process
// and returns at once (it must not wait for the reader, which may be handing a packet to the
// stream at that moment). The threads belong to the TestSource, which joins those of finished
// instances at the next start and all of them when it is destroyed; it must outlive the
// streams it feeds. Linux only.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/source.h"

namespace orvane::capture {

struct TestSourceOptions {
  int width = 640;
  int height = 360;
  int fps = 30;
  int bitrate_kbps = 1000;
  std::string ffmpeg = "ffmpeg";  // looked up on the search path
};

class TestSource final : public Source {
 public:
  explicit TestSource(TestSourceOptions opts = {});
  ~TestSource() override;

  // The monitor is ignored: every monitor shows the same generated picture.
  Result<Instance> StartVideo(const proto::Monitor& monitor, proto::PacketSink sink) override;
  Result<Instance> StartAudio(proto::PacketSink sink) override;

  // The FFmpeg arguments (without the program) for a given UDP port.
  std::vector<std::string> VideoArgs(int port) const;
  std::vector<std::string> AudioArgs(int port) const;

  struct Run;

 private:
  Result<Instance> Start(std::vector<std::string> (TestSource::*args)(int) const,
                         proto::PacketSink sink);
  void Reap(bool all);

  const TestSourceOptions opts_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Run>> runs_;
};

}  // namespace orvane::capture
