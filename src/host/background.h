// host/background.h: short jobs the host starts and does not wait for (opening the controls
// page, the delayed restart, an account synchronisation), each on a thread this object owns.
// Finished threads are joined at the next Run; the destructor joins the rest.
// Threads: Run from any task.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane::host {

class Background {
 public:
  Background() = default;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() { joinAll(); }

  void Run(std::function<void()> fn) {
    std::list<Job> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = jobs_.begin(); it != jobs_.end();) {
        auto next = std::next(it);
        if (it->done->load()) finished.splice(finished.end(), jobs_, it);
        it = next;
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      jobs_.push_back(Job{done, std::jthread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          })});
    }
    // finished joins here, outside the lock.
  }
  void joinAll() {
    std::list<Job> all;
    {
      std::lock_guard lock(mu_);
      all.swap(jobs_);
    }
  }

 private:
  struct Job {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<Job> jobs_;
};

}  // namespace orvane::host
