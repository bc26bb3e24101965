/*
 * Spaces out setting changes and encoder restarts, with the work done by whichever thread finds a
 * slot free. Offer merges a change into the waiting one and runs stepLocked itself; the timer
 * thread in run calls the same stepLocked for what had to wait. busy_ marks a hook in progress, so
 * mu_ can be released around the call while other threads only leave their work behind.
 */
#include "host/quality.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace orvane::host {
namespace {

// While something waits, the timer looks again at least this often, so a change that comes
// while it sleeps toward a later restart is not held back by that sleep.
constexpr auto kLookAgain = std::chrono::milliseconds(250);

}  // namespace

QualityGate::QualityGate(Hooks hooks, Clock& clock)
    : hooks_(std::move(hooks)),
      clock_(clock),
      thread_([this](std::stop_token stop) { run(stop); }) {}

QualityGate::~QualityGate() { Stop(); }

bool QualityGate::Offer(const Json& change, const std::vector<int>& positions) {
  {
    std::lock_guard lock(mu_);
    ++counts_.offered;
  }
  if (hooks_.check) {
    if (auto r = hooks_.check(change); !r) {
      std::lock_guard lock(mu_);
      ++counts_.refused;
      return false;
    }
  }
  std::unique_lock lock(mu_);
  if (stopped_) return true;
  if (change_) {
    // Merges by top-level key: a=1 followed by a=3, b=2 leaves a=3, b=2 waiting.
    change_->update(change);
  } else {
    change_ = change;
  }
  apply_positions_.insert(positions.begin(), positions.end());
  stepLocked(lock);
  return true;
}

void QualityGate::stepLocked(std::unique_lock<std::mutex>& lock) {
  while (!busy_) {
    const TimePoint now = clock_.Now();
    if (change_ && (!last_apply_ || now - *last_apply_ >= kApplyEvery)) {
      Json change = std::move(*change_);
      change_.reset();
      std::set<int> positions;
      positions.swap(apply_positions_);
      // Claimed before unlocking, so a thread that arrives during the hook skips the loop. The
      // change it leaves is seen when this loop comes round again.
      busy_ = true;
      last_apply_ = now;
      lock.unlock();
      Result<> r = hooks_.apply ? hooks_.apply(change) : Result<>{};
      lock.lock();
      busy_ = false;
      ++counts_.applied;
      // Positions of a failed apply are dropped, as there are no new settings to restart for.
      if (r && !positions.empty()) {
        restart_positions_.insert(positions.begin(), positions.end());
        restart_due_ = true;
      }
      continue;
    }
    // With a restart at 0 s and applies at 1 s and 2 s, both sets of positions go out in one
    // restart at 3 s.
    if (restart_due_ && !stopped_ && (!last_restart_ || now - *last_restart_ >= kRestartEvery)) {
      std::vector<int> positions(restart_positions_.begin(), restart_positions_.end());
      restart_positions_.clear();
      restart_due_ = false;
      busy_ = true;
      last_restart_ = now;
      lock.unlock();
      if (hooks_.restart) hooks_.restart(positions);
      lock.lock();
      busy_ = false;
      ++counts_.restarts;
      continue;
    }
    break;
  }
  cv_.notify_all();
}

std::optional<QualityGate::TimePoint> QualityGate::nextDueLocked() const {
  std::optional<TimePoint> due;
  auto earliest = [&](TimePoint t) { due = due ? std::min(*due, t) : t; };
  // Without an earlier apply the clock's zero point stands for due at once.
  if (change_) earliest(last_apply_ ? *last_apply_ + kApplyEvery : TimePoint{});
  if (restart_due_) earliest(last_restart_ ? *last_restart_ + kRestartEvery : TimePoint{});
  return due;
}

void QualityGate::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    stepLocked(lock);
    std::optional<TimePoint> due = nextDueLocked();
    if (busy_ || !due) {
      // Sleeps until work waits and no hook runs; the notify at the end of stepLocked wakes it,
      // and so does a stop request.
      cv_.wait(lock, stop, [&] { return !busy_ && (change_ || restart_due_); });
      continue;
    }
    const TimePoint now = clock_.Now();
    if (*due <= now) continue;
    auto wait = std::min<Clock::TimePoint::duration>(*due - now, kLookAgain);
    lock.unlock();
    clock_.Sleep(wait, stop);
    lock.lock();
  }
}

void QualityGate::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  // The last value is kept even when the host stops before its slot came; the encoders stop
  // anyway, so they are not restarted.
  std::unique_lock lock(mu_);
  // The timer is joined, but a caller of Offer may still be inside a hook, and the final apply
  // must not overlap it.
  cv_.wait(lock, [&] { return !busy_; });
  if (change_) {
    Json change = std::move(*change_);
    change_.reset();
    busy_ = true;
    lock.unlock();
    if (hooks_.apply) (void)hooks_.apply(change);
    lock.lock();
    busy_ = false;
    ++counts_.applied;
  }
}

QualityGate::Counts QualityGate::counts() {
  std::lock_guard lock(mu_);
  return counts_;
}

bool QualityGate::Idle() {
  std::lock_guard lock(mu_);
  return !busy_ && !change_ && !restart_due_;
}

}  // namespace orvane::host
