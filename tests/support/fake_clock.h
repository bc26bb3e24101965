// A clock for unit tests: wall and steady time move together, only when Advance is called.
#pragma once

#include <chrono>

#include "base/json.h"

namespace orvane::testing {

struct FakeClock {
  Time wall = *ParseTime("2024-03-01T18:00:00Z");
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1000)};

  void Advance(std::chrono::microseconds d) {
    wall += d;
    steady += d;
  }
  // A clock type with wall and steady functions (such as LANClock) reading this one.
  template <class C>
  C As() {
    C c;
    c.wall = [this] { return wall; };
    c.steady = [this] { return steady; };
    return c;
  }
};

}  // namespace orvane::testing
