// host/stream.h: one shared media stream between a source and every session.
//
// A stream starts its source when the first subscriber arrives and stops it when the last one
// leaves, restarts it to get a fresh key frame, and rewrites every packet so that sequence
// numbers and timestamps run on continuously across restarts before they reach the shared track.
//
// Threads: Sub, KeyFrame and restartNow are called from signalling, control-channel and RTCP
// tasks of many sessions; packets arrive on the source's reading thread; each source instance
// has one watcher thread, owned by the stream and joined at the latest when it is destroyed,
// which also waits out the restart delay. mu_ serialises all of them. The source's start and
// stop functions are called with mu_ held, so a source never calls the packet sink from inside
// them. Lock order: the host lock may be held while calling in here; a stream never calls up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "capture/source.h"
#include "host/host_clock.h"
#include "proto/rtp.h"
#include "rtc/track.h"

namespace orvane::host {

// Starts one source instance that delivers its packets to the sink.
using Starter = std::function<Result<capture::Instance>(proto::PacketSink sink)>;

class stream {
 public:
  ~stream();
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;

  // Adds delta (+1 or -1) subscribers. The first starts the source, each further one restarts
  // it (the newcomer gets a key frame at once); the last one leaving stops it.
  void Sub(int delta);
  // A receiver wants a key frame: restarts the source, at most once per 1.5 s.
  void KeyFrame();
  // Restarts at once so that changed encoder settings take effect.
  void restartNow();

  const std::string& name() const { return name_; }
  const std::shared_ptr<rtc::SharedTrack>& track() const { return track_; }
  int subs();
  int64_t packets();
  // Watcher threads that have not returned yet (one per live instance, plus any that wait out
  // the restart delay); lets tests see that a watcher has made its decision.
  size_t watchers();

 private:
  friend Result<std::shared_ptr<stream>> newStream(std::string name, Starter start,
                                                   const rtc::Capability& cap, Clock& clock);
  stream(std::string name, Starter start, std::shared_ptr<rtc::SharedTrack> track, double rate,
         Clock& clock);

  void run();            // mu_ held
  void restartLocked();  // mu_ held
  void stopLocked();     // mu_ held
  void onPkt(int64_t g, proto::RtpPacket&& pkt);
  void watch(int64_t g, const std::shared_future<void>& done, std::stop_token stop);

  struct Watcher {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  const std::string name_;
  const Starter start_;
  const std::shared_ptr<rtc::SharedTrack> track_;
  const double rate_;  // RTP ticks per millisecond
  Clock& clock_;

  std::mutex mu_;
  int subs_ = 0;
  std::function<void()> stop_;
  int64_t gen_ = 0;
  uint16_t seq_ = 0;
  uint32_t src_ts_ = 0;
  uint32_t out_ts_ = 0;
  bool have_ts_ = false;
  std::optional<Clock::TimePoint> last_key_;
  int64_t packets_ = 0;
  bool closing_ = false;
  std::vector<Watcher> watchers_;
};

// Makes the track (track id and stream id both name) and the stream; no source runs yet.
Result<std::shared_ptr<stream>> newStream(std::string name, Starter start,
                                          const rtc::Capability& cap, Clock& clock = SystemClock());

}  // namespace orvane::host
