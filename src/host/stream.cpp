#include "host/stream.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "capture/lower.h"

namespace orvane::host {
namespace {

using namespace std::chrono_literals;

constexpr auto kKeyFrameInterval = 1500ms;
// How long a fresh encoder may take to send its first packet before a key frame request starts
// it over.
constexpr auto kFirstFrameWait = 10s;
constexpr auto kRestartDelay = 1s;
// A late picture again this soon after a fresh restart means the restart did not help: the
// encoder cannot keep up at these settings.
constexpr auto kMendAgain = 60s;

}  // namespace

Result<std::shared_ptr<stream>> newStream(std::string name, Starter start,
                                          const rtc::Capability& cap, Clock& clock) {
  auto track = ORV_TRY(rtc::SharedTrack::Create(name, name, cap));
  double rate = double(cap.clock_rate) / 1000.0;
  VideoStarter any_level = [start = std::move(start)](proto::PacketSink sink, int) {
    return start(std::move(sink));
  };
  return std::shared_ptr<stream>(
      new stream(std::move(name), std::move(any_level), false, std::move(track), rate, clock));
}

Result<std::shared_ptr<stream>> newVideoStream(std::string name, VideoStarter start,
                                               const rtc::Capability& cap, Clock& clock) {
  auto track = ORV_TRY(rtc::SharedTrack::Create(name, name, cap));
  double rate = double(cap.clock_rate) / 1000.0;
  return std::shared_ptr<stream>(
      new stream(std::move(name), std::move(start), true, std::move(track), rate, clock));
}

stream::stream(std::string name, VideoStarter start, bool watch_age,
               std::shared_ptr<rtc::SharedTrack> track, double rate, Clock& clock)
    : name_(std::move(name)),
      start_(std::move(start)),
      watch_age_(watch_age),
      track_(std::move(track)),
      rate_(rate),
      clock_(clock),
      age_(rate) {
  if (watch_age_) mender_ = std::jthread([this](std::stop_token st) { mend(st); });
}

stream::~stream() {
  // The mender may be starting an instance: it finishes that before it returns.
  if (mender_.joinable()) {
    mender_.request_stop();
    mender_.join();
  }
  std::function<void()> stop;
  std::vector<Watcher> watchers;
  {
    MutexLock lock(mu_);
    closing_ = true;
    // A starter at work sees closing_ and stops what it starts; wait until it has.
    while (starting_) settled_.wait(mu_);
    stop = std::exchange(stop_, nullptr);
    ++gen_;
    watchers = std::move(watchers_);
  }
  if (stop) stop();
  // Every started instance has a watcher that returns once the instance is done, so after
  // these joins no source thread calls onPkt any more.
  for (auto& w : watchers) {
    w.thread.request_stop();
    w.thread.join();
  }
}

int stream::subs() {
  MutexLock lock(mu_);
  return subs_;
}

int64_t stream::packets() {
  MutexLock lock(mu_);
  return packets_;
}

stream::Age stream::pictureAge() {
  MutexLock lock(mu_);
  if (!stop_) return {};
  return {age_.Recent(), lowered_};
}

int stream::level() {
  MutexLock lock(mu_);
  return level_;
}

size_t stream::watchers() {
  MutexLock lock(mu_);
  return std::count_if(watchers_.begin(), watchers_.end(),
                       [](const Watcher& w) { return !w.finished->load(); });
}

void stream::Sub(int delta) {
  count(delta);
  settle();
}

void stream::count(int delta) {
  MutexLock lock(mu_);
  subs_ += delta;
  if (subs_ <= 0) {
    subs_ = 0;
    ++gen_;  // late packets of the stopped instance are dropped, its watcher stays quiet
    // Whoever watches next gets the settings as they are: the load that held the encoder back
    // may be gone.
    level_ = 0;
    last_mend_.reset();
  } else if (delta > 0) {
    restartLocked();
  }
}

void stream::KeyFrame() {
  {
    MutexLock lock(mu_);
    if (subs_ <= 0) return;
    if (last_key_ && clock_.Now() - *last_key_ <= kKeyFrameInterval) return;
    // A fresh encoder opens with a key frame: until its first packet is here the request is
    // answered already. Restarting it would only start it over, and on a loaded machine the
    // viewer asks again (PLI) sooner than an encoder starts, so no picture would come at all.
    const bool fresh = (stop_ || starting_) && !have_ts_;
    if (fresh && last_key_ && clock_.Now() - *last_key_ < kFirstFrameWait) return;
    restartLocked();
  }
  settle();
}

void stream::restartNow() {
  {
    MutexLock lock(mu_);
    if (subs_ > 0) restartLocked();
  }
  settle();
}

void stream::restartLocked() {
  last_key_ = clock_.Now();
  ++want_;
}

// Brings the running instance in line with the demand, unless another caller is doing so.
void stream::settle() {
  MutexLock lock(mu_);
  if (starting_) return;  // the starter at work takes this change along
  starting_ = true;
  for (;;) {
    if (closing_ || subs_ <= 0) {
      resting_ = false;
      if (!stop_) break;
      auto stop = std::exchange(stop_, nullptr);
      ++gen_;
      lock.Unlock();
      stop();
      lock.Lock();
      continue;
    }
    if (ran_ == want_ && (stop_ || resting_)) break;  // the running instance is the one asked for
    if (failed_ == want_) break;                      // no retry before the next request

    // A fresh instance: the old one goes first, and what it still delivers is dropped.
    auto old = std::exchange(stop_, nullptr);
    resting_ = false;
    const int64_t g = ++gen_;
    const int64_t request = want_;
    const int level = level_;
    have_ts_ = false;
    age_.Reset();
    lowered_.clear();
    // Watchers of earlier instances that have returned are only exiting: joining them is brief.
    std::erase_if(watchers_, [](Watcher& w) {
      if (!w.finished->load()) return false;
      w.thread.join();
      return true;
    });
    lock.Unlock();
    if (old) old();
    auto instance = run(g, level);
    if (!instance) log::Printf("%s: start encoder: %v", name_, instance.error());
    lock.Lock();
    if (!instance) {
      failed_ = request;
      continue;
    }
    std::function<void()> stop = instance->stop ? std::move(instance->stop) : [] {};
    if (instance->done.valid()) {
      auto finished = std::make_shared<std::atomic<bool>>(false);
      std::jthread thread([this, g, done = instance->done, finished](std::stop_token st) {
        watch(g, done, st);
        finished->store(true);
      });
      watchers_.push_back({std::move(thread), std::move(finished)});
    }
    if (gen_ != g) {
      // The last subscriber left (or the stream closes) while it started: stop it again.
      lock.Unlock();
      stop();
      lock.Lock();
      continue;
    }
    stop_ = std::move(stop);
    ran_ = request;
    lowered_ = instance->lowered;
  }
  starting_ = false;
  settled_.notify_all();
}

Result<capture::Instance> stream::run(int64_t g, int level) {
  return start_([this, g](proto::RtpPacket&& pkt) { onPkt(g, std::move(pkt)); }, level);
}

void stream::mend(std::stop_token stop) {
  for (;;) {
    bool lowered = false;
    double ms = 0;
    {
      MutexLock lock(mu_);
      if (!late_.wait(mu_, stop, [this]() REQUIRES(mu_) { return late_gen_ != 0; })) return;
      const int64_t g = std::exchange(late_gen_, 0);
      if (closing_ || g != gen_ || subs_ <= 0) continue;
      ms = age_.Recent().value_or(0);
      const auto now = clock_.Now();
      if (last_mend_ && now - *last_mend_ < kMendAgain && level_ < capture::kLowestLevel) {
        ++level_;
        lowered = true;
      }
      last_mend_ = now;
      if (!lowered) {
        log::Printf("%s: frames leave %d ms after they were grabbed, restarting the encoder", name_,
                    int(ms));
      }
      restartLocked();
    }
    settle();
    if (lowered) {
      MutexLock lock(mu_);
      log::Printf("%s: the encoder cannot keep up (frames %d ms old): lowered to %s", name_,
                  int(ms), lowered_.empty() ? Format("level %d", level_) : lowered_);
    }
  }
}

void stream::watch(int64_t g, const std::shared_future<void>& done, std::stop_token stop) {
  done.wait();
  std::function<void()> release;
  {
    MutexLock lock(mu_);
    if (closing_ || gen_ != g || subs_ <= 0) return;
    log::Printf("%s: encoder stopped, restarting in 1 s", name_);
    // The instance is gone, but its stop function still releases what it holds (socket,
    // reader): call it before dropping it.
    release = std::exchange(stop_, nullptr);
    resting_ = true;
  }
  if (release) release();
  if (!clock_.Sleep(kRestartDelay, stop)) return;
  {
    MutexLock lock(mu_);
    if (closing_ || gen_ != g || subs_ <= 0 || !resting_) return;
    resting_ = false;
    ++want_;
  }
  settle();
}

void stream::onPkt(int64_t g, proto::RtpPacket&& pkt) {
  {
    MutexLock lock(mu_);
    if (g != gen_) return;
    if (!have_ts_ || pkt.timestamp != src_ts_) {
      src_ts_ = pkt.timestamp;
      have_ts_ = true;
      const double now = HostMs(clock_);
      out_ts_ = uint32_t(int64_t(now * rate_));
      if (watch_age_) {
        age_.Frame(pkt.timestamp, now);
        if (age_.Late(now)) {
          late_gen_ = g;
          late_.notify_one();
        }
      }
    }
    ++seq_;
    pkt.SetSequence(seq_);
    pkt.SetTimestamp(out_ts_);
    ++packets_;
  }
  track_->WriteRTP(pkt);
}

}  // namespace orvane::host
