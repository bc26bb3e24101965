/*
 * Passes one decision from the thread calling offer to the one blocked in wait.
 */
#include "host/join.h"

#include <algorithm>

namespace orvane::host {

bool Join::offer(const JoinDecision& d) {
  {
    std::lock_guard lock(mu_);
    if (decided_) return false;
    decided_ = d;
  }
  cv_.notify_all();
  return true;
}

std::optional<JoinDecision> Join::wait(const Context& ctx,
                                       std::chrono::steady_clock::duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  if (auto d = ctx.Deadline()) until = std::min(until, *d);
  // Cancellation wakes the wait; a deadline is in `until` already.
  auto woken = ctx.OnCancel([this] {
    // Taking the lock keeps a cancellation from falling between the waiter's check and its sleep,
    // where the notification would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return decided_.has_value() || ctx.Done(); });
  return decided_;
}

}  // namespace orvane::host
