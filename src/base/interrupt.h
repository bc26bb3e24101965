// base/interrupt.h: turns the console interrupt into a cancelled Context.
//
// Linux: SIGINT and SIGTERM (base/linux/interrupt.cpp). Windows: Ctrl+C and Ctrl+Break on the
// console (base/win/interrupt.cpp). One watch at a time per process; Stop() (or destruction)
// stops listening and restores the default behaviour.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace orvane {

class InterruptWatch {
 public:
  virtual ~InterruptWatch() = default;
  virtual void Stop() = 0;
};

// Cancels ctx when the process is interrupted.
Result<std::unique_ptr<InterruptWatch>> WatchInterrupt(Context ctx);

}  // namespace orvane
