#include "rtc/strand.h"

#include <pthread.h>

#include <algorithm>

namespace orvane::rtc {

namespace {

// Strands a running thread may have waiting for it before another thread is woken.
constexpr size_t kBacklog = 4;
// A thread on one strand for this long no longer counts as coming for the others soon; a ready
// strand waits no longer than this for a running thread before a watching one takes it.
constexpr auto kSlow = std::chrono::milliseconds(2);

}  // namespace

Pool::Pool(int threads, const char* name) : busy_since_(size_t(threads)) {
  for (size_t i = 0; i < size_t(threads); ++i) {
    threads_.emplace_back([this, i, name](std::stop_token stop) { Work(stop, i, name); });
  }
}

Pool::~Pool() {
  for (auto& t : threads_) t.request_stop();
  cv_.notify_all();
  threads_.clear();  // joins
}

std::shared_ptr<Strand> Pool::NewStrand() { return std::shared_ptr<Strand>(new Strand(this)); }

void Pool::Schedule(std::shared_ptr<Strand> strand) {
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    ready_.push_back(std::move(strand));
    if (idle_ > wakes_) {
      const auto now = Clock::now();
      size_t coming = size_t(wakes_);
      for (auto since : busy_since_) coming += since != Clock::time_point{} && now - since < kSlow;
      if (ready_.size() > kBacklog * coming) {
        ++wakes_;
        notify = true;
      } else if (!watched_) {
        watched_ = true;
        notify = true;
      }
    }
  }
  // Every waiting thread answers either call; the one that wakes takes what is due.
  if (notify) cv_.notify_one();
}

void Pool::Work(std::stop_token stop, size_t index, const char* name) {
  pthread_setname_np(pthread_self(), name);
  std::unique_lock lock(mu_);
  for (;;) {
    busy_since_[index] = {};
    if (ready_.empty()) {
      ++idle_;
      bool watching = false;
      for (;;) {
        if (stop.stop_requested()) {
          --idle_;
          return;
        }
        if (wakes_ > 0) {
          --wakes_;
          if (!ready_.empty()) break;
          continue;
        }
        if (watching) {
          // Strands wait for running threads: take one if none came for it in time.
          bool answered = cv_.wait_for(lock, stop, kSlow, [&] { return wakes_ > 0; });
          if (answered || stop.stop_requested()) continue;
          watched_ = watcher_ = watching = false;
          if (ready_.empty()) continue;
          // The running threads are slow (busy elsewhere, or not let run on a loaded machine):
          // every waiting thread that the strands left need comes now.
          int more = std::min(int(ready_.size()) - 1, idle_ - 1 - wakes_);
          for (; more > 0; --more) {
            ++wakes_;
            cv_.notify_one();
          }
          break;
        }
        if (watched_ && !watcher_) {
          watcher_ = watching = true;
          continue;
        }
        cv_.wait(lock, stop, [&] { return wakes_ > 0 || (watched_ && !watcher_); });
      }
      if (watching) watched_ = watcher_ = false;
      --idle_;
    }
    std::shared_ptr<Strand> strand = std::move(ready_.front());
    ready_.pop_front();
    busy_since_[index] = Clock::now();
    lock.unlock();
    strand->Drain();
    strand.reset();
    lock.lock();
  }
}

void Strand::Post(std::function<void()> fn) {
  bool schedule = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    tasks_.push_back(std::move(fn));
    if (!scheduled_) schedule = scheduled_ = true;
  }
  if (schedule) pool_->Schedule(shared_from_this());
}

void Strand::Drain() {
  // A few tasks per turn, so that one busy peer connection does not starve the others.
  for (int budget = 32; budget > 0; --budget) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (closed_ || tasks_.empty()) {
        scheduled_ = false;
        cv_.notify_all();
        return;
      }
      fn = std::move(tasks_.front());
      tasks_.pop_front();
      running_ = std::this_thread::get_id();
    }
    fn();
    fn = nullptr;
    std::lock_guard lock(mu_);
    running_ = {};
    cv_.notify_all();
  }
  pool_->Schedule(shared_from_this());
}

void Strand::Close() {
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    dropped.swap(tasks_);
    if (running_ != std::this_thread::get_id()) {
      cv_.wait(lock, [&] { return running_ == std::thread::id{}; });
    }
  }
  // The dropped tasks are destroyed here, outside the lock.
}

}  // namespace orvane::rtc
