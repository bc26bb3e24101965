// capture/test_source.h: a media source for tests and measurements: FFmpeg's generated picture
// (testsrc2) and tone (sine) in place of the screen and the sound card, and everything else the
// host's own capture runs.
//
// Only the inputs are its own: each instance is one FFmpeg process started through capture::Start
// (the same process class, loopback listener and RTP reader as FFmpegSource), and its command
// line ends with the capture's own encoder and RTP output arguments (VideoOutputArgs with libx264,
// OpusOutputArgs), so a test sees the packet path the host runs. Instances follow the Source
// contract: stop returns at once, `done` becomes ready once the process has gone and the last
// packet was handed over, and dropping an instance stops it; their threads are joined by the
// Reaper. Safe from any thread; the TestSource itself holds no state beyond its options.
#pragma once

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
  // Changing noise over the picture: every frame differs, so the encoder spends its whole
  // bitrate, as on a busy screen (the plain picture compresses to a fraction of it).
  bool noise = false;
};

class TestSource final : public Source {
 public:
  explicit TestSource(TestSourceOptions opts = {});

  // The monitor is ignored: every monitor shows the same generated picture.
  Result<Instance> StartVideo(const proto::Monitor& monitor, proto::PacketSink sink) override;
  Result<Instance> StartAudio(proto::PacketSink sink) override;

  // The FFmpeg arguments (without the program) for a given UDP port.
  std::vector<std::string> VideoArgs(int port) const;
  std::vector<std::string> AudioArgs(int port) const;

 private:
  const TestSourceOptions opts_;
};

}  // namespace orvane::capture
