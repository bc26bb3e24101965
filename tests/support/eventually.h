// Waiting for a condition that another thread or process makes true.
#pragma once

#include <chrono>
#include <thread>

namespace orvane::testing {

// Polls cond every `every` until it holds; false once limit has passed without it. cond is
// asked once more after the last sleep, so a slow machine does not lose the final look.
template <class Cond>
bool Eventually(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace orvane::testing
