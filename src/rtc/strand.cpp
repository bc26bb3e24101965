#include "rtc/strand.h"

#include <pthread.h>

namespace orvane::rtc {

Pool::Pool(int threads, const char* name) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name](std::stop_token stop) { Work(stop, name); });
  }
}

Pool::~Pool() {
  for (auto& t : threads_) t.request_stop();
  cv_.notify_all();
  threads_.clear();  // joins
}

std::shared_ptr<Strand> Pool::NewStrand() { return std::shared_ptr<Strand>(new Strand(this)); }

void Pool::Schedule(std::shared_ptr<Strand> strand) {
  {
    std::lock_guard lock(mu_);
    ready_.push_back(std::move(strand));
  }
  cv_.notify_one();
}

void Pool::Work(std::stop_token stop, const char* name) {
  pthread_setname_np(pthread_self(), name);
  for (;;) {
    std::shared_ptr<Strand> strand;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return !ready_.empty(); })) return;
      strand = std::move(ready_.front());
      ready_.pop_front();
    }
    strand->Drain();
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
