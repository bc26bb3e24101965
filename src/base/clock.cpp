#include "base/clock.h"

#include <condition_variable>
#include <mutex>

namespace orvane {
namespace {

class System final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  Time Wall() override { return orvane::Now(); }
  bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) override {
    // A wait on a condition nobody signals, so that a stop request ends it early.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

Clock& SystemClock() {
  static System clock;
  return clock;
}

}  // namespace orvane
