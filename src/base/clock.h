// base/clock.h: the clock that code which waits or compares times is given, so that tests can
// drive time by hand.
//
// Now is monotonic: expiries, rates and waits compare it, so that a change of the wall clock
// neither keeps nor drops anything. Wall is the time of day for what is shown or stored (an entry
// "seen" at, a pairing's end). Sleep blocks the calling thread. Implementations are safe from
// any thread.
#pragma once

#include <chrono>
#include <stop_token>

#include "base/json.h"

namespace orvane {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual Time Wall() = 0;
  // Blocks until d has passed or stop is requested; true when the time passed.
  virtual bool Sleep(std::chrono::nanoseconds d, std::stop_token stop = {}) = 0;
};

// The machine's steady clock and time of day.
Clock& SystemClock();

}  // namespace orvane
