// host/stream.h: one shared media stream between a source and every session.
//
// A stream starts its source when the first subscriber arrives and stops it when the last one
// leaves, restarts it to get a fresh key frame, and rewrites every packet so that sequence
// numbers and timestamps run on continuously across restarts before they reach the shared track.
//
// Threads: Sub, KeyFrame and restartNow are called from signalling, control-channel and RTCP
// tasks of many sessions; packets arrive on the source's reading thread; each source instance
// has one watcher thread, owned by the stream and joined at the latest when it is destroyed,
// which also waits out the restart delay. mu_ guards the demand and the rewrite state and is
// held only for bookkeeping: the source's start and stop functions (an encoder start can take
// seconds) always run with no lock held. The demand change is decided under mu_; whichever
// caller then finds the stream idle becomes its starter and brings the running instance in line
// with the demand, again and again until nothing changed meanwhile; callers that find a start
// under way only leave their change for that starter and return at once. So starts and stops
// of one stream never overlap, a slow start holds up only the caller that runs it, and Sub and
// Unsub racing a start end with the instance the last demand asks for.
// A video stream also watches how old its frames are when they leave (host/picture_age.h): when
// every frame has been late for a while, its mender thread (owned and joined like the watchers)
// restarts the encoder fresh, and when that happens again within a minute, starts it one level
// lower (capture/lower.h) for as long as the stream stays watched.
// Lock order: callers hold no lock of theirs while calling in here (a start may run on their
// thread); a stream never calls up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "capture/source.h"
#include "host/host_clock.h"
#include "host/picture_age.h"
#include "proto/rtp.h"
#include "rtc/track.h"

namespace orvane::host {

// Starts one source instance that delivers its packets to the sink.
using Starter = std::function<Result<capture::Instance>(proto::PacketSink sink)>;
// Starts one video instance at a level of capture/lower.h (0: the settings as they are).
using VideoStarter = std::function<Result<capture::Instance>(proto::PacketSink sink, int level)>;

class stream {
 public:
  ~stream();
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;

  // Adds delta (+1 or -1) subscribers. The first starts the source, each further one restarts
  // it (the newcomer gets a key frame at once); the last one leaving stops it. Returns once the
  // change is in effect, or at once when another caller is starting the source and takes the
  // change along.
  void Sub(int delta) EXCLUDES(mu_);
  // Sub in two steps, for callers that decide the change under their own lock: count records
  // it (the host lock may be held, it comes before a stream's), settle, called once no lock is
  // held, starts or stops what the demand now asks for.
  void count(int delta) EXCLUDES(mu_);
  void settle() EXCLUDES(mu_);
  // A receiver wants a key frame: restarts the source, at most once per 1.5 s.
  void KeyFrame() EXCLUDES(mu_);
  // Restarts at once so that changed encoder settings take effect.
  void restartNow() EXCLUDES(mu_);

  const std::string& name() const { return name_; }
  const std::shared_ptr<rtc::SharedTrack>& track() const { return track_; }
  int subs() EXCLUDES(mu_);
  int64_t packets() EXCLUDES(mu_);
  // Watcher threads that have not returned yet (one per live instance, plus any that wait out
  // the restart delay); lets tests see that a watcher has made its decision.
  size_t watchers() EXCLUDES(mu_);

  // How old the running instance's frames are when they leave, and what it gives up to keep up.
  struct Age {
    std::optional<double> ms;  // median of the last frames; none while nothing is sent
    std::string lowered;       // "30 fps"; empty: nothing
  };
  Age pictureAge() EXCLUDES(mu_);
  // The level the next instance starts at (0 unless the encoder could not keep up).
  int level() EXCLUDES(mu_);

 private:
  friend Result<std::shared_ptr<stream>> newStream(std::string name, Starter start,
                                                   const rtc::Capability& cap, Clock& clock);
  friend Result<std::shared_ptr<stream>> newVideoStream(std::string name, VideoStarter start,
                                                        const rtc::Capability& cap, Clock& clock);
  stream(std::string name, VideoStarter start, bool watch_age,
         std::shared_ptr<rtc::SharedTrack> track, double rate, Clock& clock);

  // Asks for a fresh instance; the next settle starts it.
  void restartLocked() REQUIRES(mu_);
  // Starts one instance of generation g; called by the starter with no lock held.
  Result<capture::Instance> run(int64_t g, int level) EXCLUDES(mu_);
  void onPkt(int64_t g, proto::RtpPacket&& pkt) EXCLUDES(mu_);
  void watch(int64_t g, const std::shared_future<void>& done, std::stop_token stop) EXCLUDES(mu_);
  // The mender thread: restarts (or lowers) an instance whose frames came late.
  void mend(std::stop_token stop) EXCLUDES(mu_);

  struct Watcher {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  const std::string name_;
  const VideoStarter start_;
  const bool watch_age_;
  const std::shared_ptr<rtc::SharedTrack> track_;
  const double rate_;  // RTP ticks per millisecond
  Clock& clock_;

  Mutex mu_;
  int subs_ GUARDED_BY(mu_) = 0;
  // Every restart request counts want_ up; the running instance answers the request ran_.
  int64_t want_ GUARDED_BY(mu_) = 0;
  int64_t ran_ GUARDED_BY(mu_) = 0;
  // The request whose start failed: not retried until the next request.
  int64_t failed_ GUARDED_BY(mu_) = 0;
  std::function<void()> stop_ GUARDED_BY(mu_);  // of the running instance; none when none runs
  // The running instance ended by itself; its watcher restarts it after the delay.
  bool resting_ GUARDED_BY(mu_) = false;
  bool starting_ GUARDED_BY(mu_) = false;  // a caller is settling; the others leave it to it
  std::condition_variable_any settled_;    // starting_ went false
  // Packets of generation gen_ reach the track; every start and every stop moves it on.
  int64_t gen_ GUARDED_BY(mu_) = 0;
  uint16_t seq_ GUARDED_BY(mu_) = 0;
  uint32_t src_ts_ GUARDED_BY(mu_) = 0;
  uint32_t out_ts_ GUARDED_BY(mu_) = 0;
  bool have_ts_ GUARDED_BY(mu_) = false;
  std::optional<Clock::TimePoint> last_key_ GUARDED_BY(mu_);
  int64_t packets_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
  std::vector<Watcher> watchers_ GUARDED_BY(mu_);
  PictureAge age_ GUARDED_BY(mu_);
  int level_ GUARDED_BY(mu_) = 0;
  std::string lowered_ GUARDED_BY(mu_);  // of the running instance
  // The generation whose frames came late, for the mender; 0: none.
  int64_t late_gen_ GUARDED_BY(mu_) = 0;
  std::optional<Clock::TimePoint> last_mend_ GUARDED_BY(mu_);
  std::condition_variable_any late_;
  std::jthread mender_;  // video streams only
};

// Makes the track (track id and stream id both name) and the stream; no source runs yet.
Result<std::shared_ptr<stream>> newStream(std::string name, Starter start,
                                          const rtc::Capability& cap, Clock& clock = SystemClock());
// newStream for a monitor's video: the stream watches its frames' age and mends late encoders.
Result<std::shared_ptr<stream>> newVideoStream(std::string name, VideoStarter start,
                                               const rtc::Capability& cap,
                                               Clock& clock = SystemClock());

}  // namespace orvane::host
