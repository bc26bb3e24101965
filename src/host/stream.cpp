#include "host/stream.h"

#include <algorithm>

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
  std::vector<Watcher> watchers;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    stopLocked();
    ++gen_;
    watchers = std::move(watchers_);
  }
  // Every started instance has a watcher that returns once the instance is done, so after
  // these joins no source thread calls onPkt any more.
  for (auto& w : watchers) {
    w.thread.request_stop();
    w.thread.join();
  }
}

int stream::subs() {
  std::lock_guard lock(mu_);
  return subs_;
}

int64_t stream::packets() {
  std::lock_guard lock(mu_);
  return packets_;
}

size_t stream::watchers() {
  std::lock_guard lock(mu_);
  return std::count_if(watchers_.begin(), watchers_.end(),
                       [](const Watcher& w) { return !w.finished->load(); });
}

void stream::Sub(int delta) {
  std::lock_guard lock(mu_);
  subs_ += delta;
  if (subs_ <= 0) {
    subs_ = 0;
    stopLocked();
    ++gen_;  // late packets of the stopped instance are dropped, its watcher stays quiet
  } else if (delta > 0) {
    restartLocked();
  }
}

void stream::KeyFrame() {
  std::lock_guard lock(mu_);
  if (subs_ <= 0) return;
  if (last_key_ && clock_.Now() - *last_key_ <= kKeyFrameInterval) return;
  restartLocked();
}

void stream::restartNow() {
  std::lock_guard lock(mu_);
  if (subs_ > 0) restartLocked();
}

void stream::stopLocked() {
  if (!stop_) return;
  auto stop = std::move(stop_);
  stop_ = nullptr;
  stop();
}

void stream::restartLocked() {
  last_key_ = clock_.Now();
  stopLocked();
  run();
}

void stream::run() {
  const int64_t g = ++gen_;
  have_ts_ = false;
  // Watchers of earlier instances that have returned are only exiting: joining them is brief.
  std::erase_if(watchers_, [](Watcher& w) {
    if (!w.finished->load()) return false;
    w.thread.join();
    return true;
  });

  auto instance = start_([this, g](proto::RtpPacket&& pkt) { onPkt(g, std::move(pkt)); });
  if (!instance) {
    log::Printf("%s: start encoder: %v", name_, instance.error());
    return;
  }
  stop_ = instance->stop ? std::move(instance->stop) : [] {};
  if (!instance->done.valid()) return;  // no end to watch for
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([this, g, done = instance->done, finished](std::stop_token stop) {
    watch(g, done, stop);
    finished->store(true);
  });
  watchers_.push_back({std::move(thread), std::move(finished)});
}

void stream::watch(int64_t g, const std::shared_future<void>& done, std::stop_token stop) {
  done.wait();
  {
    std::lock_guard lock(mu_);
    if (closing_ || gen_ != g || subs_ <= 0) return;
    log::Printf("%s: encoder stopped, restarting in 1 s", name_);
    // The instance is gone, but its stop function still releases what it holds (socket,
    // reader): call it before dropping it.
    stopLocked();
  }
  if (!clock_.Sleep(kRestartDelay, stop)) return;
  std::lock_guard lock(mu_);
  if (closing_ || gen_ != g || subs_ <= 0 || stop_) return;
  run();
}

void stream::onPkt(int64_t g, proto::RtpPacket&& pkt) {
  {
    std::lock_guard lock(mu_);
    if (g != gen_) return;
    if (!have_ts_ || pkt.timestamp != src_ts_) {
      src_ts_ = pkt.timestamp;
      have_ts_ = true;
      out_ts_ = uint32_t(int64_t(clock_.HostMs() * rate_));
    }
    ++seq_;
    pkt.SetSequence(seq_);
    pkt.SetTimestamp(out_ts_);
    ++packets_;
  }
  track_->WriteRTP(pkt);
}

}  // namespace orvane::host
