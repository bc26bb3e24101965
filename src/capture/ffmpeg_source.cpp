#include "capture/ffmpeg_source.h"

#include <cstdlib>
#include <mutex>

#include "capture/encoders.h"
#include "capture/ffmpeg.h"
#include "capture/lower.h"
#include "capture/platform.h"

namespace orvane::capture {

VideoOptions FFmpegSource::OptionsFor(const proto::Monitor& monitor) {
  VideoOptions o;
  o.adapter = monitor.Adapter;
  o.output = monitor.Output;
  o.width = monitor.W;
  o.height = monitor.H;
  o.x = monitor.X;
  o.y = monitor.Y;
  o.fps = FPS;
  o.bitrate_k = BitrateK;
  o.codec = Codec;
  o.draw_cursor = true;
  o.max_height = 0;
  if (Display.empty()) {
    const char* env = std::getenv("DISPLAY");
    o.display = env ? env : "";
  } else {
    o.display = Display;
  }
  std::string family;
  if (Cfg) {
    std::lock_guard lock(*Cfg);
    o.fps = Cfg->FPS;
    o.bitrate_k = Cfg->BitrateK;
    o.max_height = Cfg->MaxHeight;
    family = Cfg->Encoder;
  }
  // The family is resolved for the codec the tracks carry: after a change of the codec setting
  // (which takes effect at the next host start) an encoder of the new codec would send a stream
  // the viewers' decoders were not set up for.
  o.encoder = ChosenEncoder(o.codec, family);
  return o;
}

Result<Instance> FFmpegSource::StartVideo(const proto::Monitor& monitor, proto::PacketSink sink) {
  return StartLowered(monitor, 0, std::move(sink));
}

Result<Instance> FFmpegSource::StartLowered(const proto::Monitor& monitor, int level,
                                            proto::PacketSink sink) {
  const VideoOptions full = OptionsFor(monitor);
  const VideoOptions o = Lower(full, level);
  auto builder = [o](int port) {
    VideoOptions with_port = o;
    with_port.port = port;
    return VideoArgs(with_port);
  };
  auto stream =
      ORV_TRY(Start(Program.empty() ? FFmpegPath() : Program, builder, false, std::move(sink)));
  return Instance{[stream] { stream->Stop(); }, stream->Done(), LoweredText(full, o)};
}

Result<Instance> FFmpegSource::StartAudio(proto::PacketSink sink) {
  if (!Audio) return Fail("no audio");
  return Audio(std::move(sink));
}

}  // namespace orvane::capture
