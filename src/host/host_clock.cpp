#include "host/host_clock.h"

#include <condition_variable>
#include <mutex>

namespace orvane::host {
namespace {

const std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();

class Steady final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  double HostMs() override { return hostMs(); }
  bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

double hostMs() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  g_start);
  return double(us.count()) / 1000.0;
}

Clock& SystemClock() {
  static Steady clock;
  return clock;
}

}  // namespace orvane::host
