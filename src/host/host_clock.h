// host/host_clock.h: the host clock and the clock interface that timed host code is given.
//
// hostMs() is the time since the host module was initialised at process start, in milliseconds
// with microsecond resolution; RTP timestamps and the control channel's pong are made from it.
// Code that waits or compares times takes a Clock so that tests can drive time by hand.
#pragma once

#include <chrono>
#include <stop_token>

namespace orvane::host {

// Whole microseconds of monotonic time since process start, divided by 1000.
double hostMs();

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // The host clock as this clock sees it (hostMs for the system clock).
  virtual double HostMs() = 0;
  // Blocks until d has passed or stop is requested; true when the time passed.
  virtual bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) = 0;
};

// The steady clock of the machine; safe from any thread.
Clock& SystemClock();

}  // namespace orvane::host
