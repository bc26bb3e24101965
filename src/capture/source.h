// capture/source.h: the media source contract between an encoder and a shared stream.
//
// A source starts one instance of a monitor's video or of the sound. The sink receives each
// RTP packet on a thread of the source, never from inside Start or the stop function. `done`
// becomes ready once the instance has ended, by itself or after stop. stop may be called after
// the instance is gone, and more than once.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <utility>

#include "base/error.h"
#include "proto/monitor.h"
#include "proto/rtp.h"

namespace orvane::capture {

struct Instance {
  std::function<void()> stop;
  std::shared_future<void> done;
  // What this instance gives up so that its encoder keeps up ("30 fps"); empty: nothing.
  std::string lowered;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual Result<Instance> StartVideo(const proto::Monitor& monitor, proto::PacketSink sink) = 0;
  virtual Result<Instance> StartAudio(proto::PacketSink sink) = 0;
  // StartVideo for an encoder that could not keep up: level 1 and up give up frame rate, then
  // size (capture/lower.h). A source that cannot lower starts as StartVideo does.
  virtual Result<Instance> StartLowered(const proto::Monitor& monitor, int level,
                                        proto::PacketSink sink) {
    (void)level;
    return StartVideo(monitor, std::move(sink));
  }
};

}  // namespace orvane::capture
