// input/injection_thread.h: the one thread through which an injector sends all its input.
//
// Every session's handler calls the injector from its own task; the platform calls must come
// from one thread (on Windows the desktop attachment belongs to a thread, on X the injector's
// connection is used by that thread alone). Items wait in a bounded queue and are performed
// one at a time in queue order. Send waits for a place and for the item's own result; Post
// waits only for a place and does not learn the result: it is meant for pointer moves, which
// the merge rule may fold into a move that is still waiting at the back of the queue, so a fast
// pointer stream never builds up a backlog (and an older move never overtakes a newer key or
// click, since only the back of the queue is folded into).
//
// Owned by the injector that makes it; the thread is stopped and joined by Stop or on
// destruction, after which Send fails with "input injector stopped".
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/error.h"

namespace orvane::input {

template <class Item>
class InjectionThread {
 public:
  // Runs on the thread for each item.
  using Perform = std::function<Result<>(Item&)>;
  // Folds next into queued (the back of the queue, not yet taken, posted) and returns true, or
  // returns false to queue next on its own.
  using Merge = std::function<bool(Item& queued, const Item& next)>;

  // at_exit runs last on the thread, for what must be released there.
  InjectionThread(size_t capacity, Perform perform, Merge merge = {},
                  std::function<void()> at_exit = {})
      : capacity_(capacity ? capacity : 1),
        perform_(std::move(perform)),
        merge_(std::move(merge)),
        at_exit_(std::move(at_exit)),
        thread_([this](std::stop_token stop) {
          loop(stop);
          if (at_exit_) at_exit_();
        }) {}
  ~InjectionThread() { Stop(); }
  InjectionThread(const InjectionThread&) = delete;
  InjectionThread& operator=(const InjectionThread&) = delete;

  Result<> Send(Item item) {
    Waiter w;
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return stopped_ || queue_.size() < capacity_; });
    if (stopped_) return Fail("input injector stopped");
    queue_.push_back(Entry{std::move(item), &w});
    work_.notify_one();
    w.cv.wait(lock, [&] { return w.done; });
    return std::move(w.result);
  }

  void Post(Item item) {
    std::unique_lock lock(mu_);
    if (stopped_) return;
    if (merge_ && !queue_.empty() && !queue_.back().waiter && merge_(queue_.back().item, item)) {
      return;
    }
    space_.wait(lock, [&] { return stopped_ || queue_.size() < capacity_; });
    if (stopped_) return;
    queue_.push_back(Entry{std::move(item), nullptr});
    work_.notify_one();
  }

  // Items waiting in the queue (not the one being performed).
  size_t Pending() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // Stops and joins the thread; items still queued fail. Safe to call more than once.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      work_.notify_all();
    }
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    for (Entry& e : queue_) finish(e, Fail("input injector stopped"));
    queue_.clear();
    space_.notify_all();
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    bool done = false;
    Result<> result;
  };
  struct Entry {
    Item item;
    Waiter* waiter;
  };

  // With mu_ held: the waiter wakes only after this, so its condition variable stays alive.
  static void finish(Entry& e, Result<> r) {
    if (!e.waiter) return;
    e.waiter->result = std::move(r);
    e.waiter->done = true;
    e.waiter->cv.notify_one();
  }

  void loop(std::stop_token stop) {
    for (;;) {
      std::unique_lock lock(mu_);
      work_.wait(lock, stop, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_ || stop.stop_requested()) return;
      Entry e = std::move(queue_.front());
      queue_.pop_front();
      space_.notify_one();
      lock.unlock();
      Result<> r = perform_(e.item);
      lock.lock();
      finish(e, std::move(r));
    }
  }

  const size_t capacity_;
  const Perform perform_;
  const Merge merge_;
  const std::function<void()> at_exit_;
  mutable std::mutex mu_;
  std::condition_variable_any work_;
  std::condition_variable space_;
  std::deque<Entry> queue_;
  bool stopped_ = false;
  std::jthread thread_;  // last: starts after, and stops before, everything it uses
};

}  // namespace orvane::input
