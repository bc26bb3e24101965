// A clock that moves only when the test advances it; sleepers wake when their time has come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "host/host_clock.h"

namespace orvane::testing {

class FakeClock final : public host::Clock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  double HostMs() override {
    std::lock_guard lock(mu_);
    return std::chrono::duration<double, std::milli>(now_ - kOrigin).count();
  }
  bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    TimePoint until = now_ + d;
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return now_ >= until; });
    --sleepers_;
    cv_.notify_all();
    return now_ >= until;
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

 private:
  static constexpr TimePoint kOrigin{};
  std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_ = kOrigin + std::chrono::seconds(1000);
  int sleepers_ = 0;
};

}  // namespace orvane::testing
