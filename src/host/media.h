// host/media.h: the host's media: the codec capabilities, the two WebRTC engines and the
// shared streams, one per monitor plus the sound (Host::Init makes them, Host::VideoCap and
// Host::newAPI choose the codec and configure the engines).
//
// Threads: made by Init on the start-up thread and read-only afterwards (the streams guard
// themselves). count runs under the host lock and only counts; settle, keyFrame and restart run
// with no lock held, because they may start or stop encoders.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/source.h"
#include "host/session_registry.h"
#include "proto/monitor.h"

#include "host/stream.h"
#include "rtc/capability.h"
#include "rtc/engine.h"

namespace orvane::host {

// The video capability for the configured codec: "av1" and "hevc" when codec_ok says an encoder
// exists for them (or codec_ok is none), H.264 otherwise. H.264 announces the profile the
// encoder sends: High (640032) from a hardware encoder, Constrained Baseline (42e032) from the
// software one; the level and the other parameters are the same.
rtc::Capability videoCapability(const std::string& codec,
                                const std::function<bool(const std::string&)>& codec_ok,
                                bool h264_high);

class Media final : public DemandCounter {
 public:
  // The engines must outlive every peer connection made from them, so sessions are ended
  // before the Host, and with it Media, goes.
  std::string runMime;                          // the video media type the engines use
  std::shared_ptr<rtc::Engine> api;             // viewers on the local network
  std::shared_ptr<rtc::Engine> apiRemote;       // viewers through the relay
  std::vector<std::shared_ptr<stream>> videos;  // one per monitor, in the order of Mons
  std::shared_ptr<stream> audio;                // the sound

  // One stream per monitor on api's video codec and the sound on its audio, fed by src (none:
  // every start fails).
  Result<> makeStreams(const std::vector<proto::Monitor>& mons,
                       std::shared_ptr<capture::Source> src);

  // The stream at a monitor position or kSound; none for a position that does not exist.
  stream* at(int position) const;
  void count(int position, int delta) override;
  // Starts and stops what the counted demand asks for. No lock may be held.
  void settle(const SessionRegistry::Touched& positions);
  void keyFrame(int position);
  void restart(const std::vector<int>& positions);
};

}  // namespace orvane::host
