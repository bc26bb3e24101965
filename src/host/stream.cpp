#include "host/stream.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace orvane::host {
namespace {

using namespace std::chrono_literals;

constexpr auto kKeyFrameInterval = 1500ms;
constexpr auto kRestartDelay = 1s;

}  // namespace

Result<std::shared_ptr<stream>> newStream(std::string name, Starter start,
                                          const rtc::Capability& cap, Clock& clock) {
  auto track = ORV_TRY(rtc::SharedTrack::Create(name, name, cap));
  double rate = double(cap.clock_rate) / 1000.0;
  return std::shared_ptr<stream>(
      new stream(std::move(name), std::move(start), std::move(track), rate, clock));
}

stream::stream(std::string name, Starter start, std::shared_ptr<rtc::SharedTrack> track,
               double rate, Clock& clock)
    : name_(std::move(name)),
      start_(std::move(start)),
      track_(std::move(track)),
      rate_(rate),
      clock_(clock) {}

stream::~stream() {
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
  } else if (delta > 0) {
    restartLocked();
  }
}

void stream::KeyFrame() {
  {
    MutexLock lock(mu_);
    if (subs_ <= 0) return;
    if (last_key_ && clock_.Now() - *last_key_ <= kKeyFrameInterval) return;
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
    if (failed_ == want_) break;                        // no retry before the next request

    // A fresh instance: the old one goes first, and what it still delivers is dropped.
    auto old = std::exchange(stop_, nullptr);
    resting_ = false;
    const int64_t g = ++gen_;
    const int64_t request = want_;
    have_ts_ = false;
    // Watchers of earlier instances that have returned are only exiting: joining them is brief.
    std::erase_if(watchers_, [](Watcher& w) {
      if (!w.finished->load()) return false;
      w.thread.join();
      return true;
    });
    lock.Unlock();
    if (old) old();
    auto instance = run(g);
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
  }
  starting_ = false;
  settled_.notify_all();
}

Result<capture::Instance> stream::run(int64_t g) {
  return start_([this, g](proto::RtpPacket&& pkt) { onPkt(g, std::move(pkt)); });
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
      out_ts_ = uint32_t(int64_t(HostMs(clock_) * rate_));
    }
    ++seq_;
    pkt.SetSequence(seq_);
    pkt.SetTimestamp(out_ts_);
    ++packets_;
  }
  track_->WriteRTP(pkt);
}

}  // namespace orvane::host
