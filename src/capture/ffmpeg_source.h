// capture/ffmpeg_source.h: the host's media source, one FFmpeg process per started instance.
//
// Made once by host start-up. StartVideo reads the live configuration at every start (frame
// rate, bitrate, height limit and encoder family), so a restart of the stream picks up changed
// settings; the codec stays the one the host started with, because the tracks carry it. The
// configuration lock is held only to copy those values: probing an encoder family happens after
// it is released. Safe from any thread; the fields are set before the first start and not
// changed afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "capture/args.h"
#include "capture/source.h"
#include "config/config.h"

namespace orvane::capture {

// Starts the sound source (LoopbackAudio) with the packet callback.
using AudioStarter = std::function<Result<Instance>(proto::PacketSink)>;

class FFmpegSource final : public Source {
 public:
  int FPS = 0;
  int BitrateK = 0;
  std::string Codec;
  std::shared_ptr<config::Config> Cfg;  // none: the values above
  AudioStarter Audio;                   // none: StartAudio fails with "no audio"
  std::string Program;                  // the FFmpeg program; empty: FFmpegPath()
  std::string Display;                  // Linux: the X display to grab; empty: $DISPLAY

  Result<Instance> StartVideo(const proto::Monitor& monitor, proto::PacketSink sink) override;
  Result<Instance> StartAudio(proto::PacketSink sink) override;
  Result<Instance> StartLowered(const proto::Monitor& monitor, int level,
                                proto::PacketSink sink) override;

  // The options StartVideo uses for monitor (the port left at 0).
  VideoOptions OptionsFor(const proto::Monitor& monitor);
};

}  // namespace orvane::capture
