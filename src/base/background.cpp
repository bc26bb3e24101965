#include "base/background.h"

namespace orvane {

int Background::Running() const {
  MutexLock lock(mu_);
  return running_;
}

bool Background::start(std::function<void(std::stop_token)> fn) {
  // Declared before the lock: the finished tasks are joined after it is given back.
  std::list<Task> finished;
  MutexLock lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  if (limit_ > 0 && running_ >= limit_) return false;
  ++running_;
  Task& task = tasks_.emplace_back();
  // The thread cannot mark itself done before it is stored: that takes the lock held here.
  task.thread = std::jthread([this, &task, fn = std::move(fn)](std::stop_token stop) {
    fn(stop);
    MutexLock done_lock(mu_);
    --running_;
    task.done = true;
  });
  return true;
}

void Background::JoinAll() {
  for (;;) {
    std::list<Task> all;
    {
      MutexLock lock(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (Task& t : all) t.thread.request_stop();
    // all joins here, each thread as its turn comes.
  }
}

}  // namespace orvane
