/*
 * Keeps one worker thread that takes threads from a queue and joins them one by one, so a caller
 * of Adopt does not wait for the join.
 */
#include "capture/reaper.h"

namespace orvane::capture {

Reaper& Reaper::Get() {
  static Reaper reaper;
  return reaper;
}

Reaper::Reaper() {
  worker_ = std::jthread([this] { Run(); });
}

Reaper::~Reaper() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void Reaper::Adopt(std::jthread t) {
  if (!t.joinable()) return;
  t.request_stop();
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(t));
  }
  cv_.notify_all();
}

void Reaper::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    // Reached with an empty queue only when closing_ is set, so threads already queued are still
    // joined before the worker ends.
    if (queue_.empty()) return;
    std::jthread t = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    t.join();
    lock.lock();
  }
}

}  // namespace orvane::capture
