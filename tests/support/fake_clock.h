// A clock that moves only when the test advances it. Steady and wall time move together; a
// thread that sleeps on it wakes once the test has advanced past its time, or, for a loop that
// runs on the test's own thread, every sleep advances the clock itself (AdvanceOnSleep). Safe
// from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/clock.h"

namespace orvane::testing {

class FakeClock final : public Clock {
 public:
  // Steady time starts at the real one, so that the host clock it gives (HostMs) is that of a
  // host started a moment ago; the wall clock starts at a fixed time.
  FakeClock() : start_(std::chrono::steady_clock::now()), now_(start_) {}

  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  Time Wall() override {
    std::lock_guard lock(mu_);
    return wall_start_ + std::chrono::duration_cast<std::chrono::microseconds>(now_ - start_);
  }
  bool Sleep(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    std::function<void(std::chrono::nanoseconds)> told;
    std::chrono::nanoseconds since_start{};
    {
      std::unique_lock lock(mu_);
      if (advance_on_sleep_) {
        now_ += d;
        cv_.notify_all();
        told = on_sleep_;
        since_start = now_ - start_;
      } else {
        TimePoint until = now_ + d;
        ++sleepers_;
        cv_.notify_all();
        cv_.wait(lock, stop, [&] { return now_ >= until; });
        --sleepers_;
        cv_.notify_all();
        return now_ >= until;
      }
    }
    if (told) told(since_start);
    return true;
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits until n threads sleep on this clock; false after a generous limit.
  bool WaitSleepers(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return sleepers_ >= n; });
  }
  // From now on every Sleep advances the clock by its own length and returns at once, then
  // tells on_sleep (called without the clock's lock) how long the clock has run.
  void AdvanceOnSleep(std::function<void(std::chrono::nanoseconds since_start)> on_sleep = {}) {
    std::lock_guard lock(mu_);
    advance_on_sleep_ = true;
    on_sleep_ = std::move(on_sleep);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  const TimePoint start_;
  TimePoint now_;
  const Time wall_start_ = *ParseTime("2024-03-01T18:00:00Z");
  int sleepers_ = 0;
  bool advance_on_sleep_ = false;
  std::function<void(std::chrono::nanoseconds)> on_sleep_;
};

}  // namespace orvane::testing
