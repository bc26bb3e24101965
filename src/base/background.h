// base/background.h: tasks started and not waited for, each on a std::jthread this object owns.
//
// Run joins the tasks that have finished before it starts the next, so finished threads never
// pile up; with a limit, it refuses a task while that many are still running. A task may take a
// std::stop_token: it is asked to stop when the Background goes (or at JoinAll). The destructor
// asks every task to stop and joins them, again until none is left, so a task may start another
// as it ends; whatever the tasks use must outlive the Background.
// Threads: Run and Running from any thread, tasks included (a Run never joins its caller's own
// task); JoinAll and the destructor from outside the tasks. The lock is a leaf: tasks are
// started under it, but nothing is called and nothing joined while it is held.
#pragma once

#include <functional>
#include <list>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/mutex.h"

namespace orvane {

class Background {
 public:
  // limit: how many tasks may run at once; 0 for any number.
  explicit Background(int limit = 0) : limit_(limit) {}
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() { JoinAll(); }

  // Starts fn on a thread of its own; false, and fn not started, when the limit is reached.
  template <class F>
  bool Run(F&& fn) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      return start(std::forward<F>(fn));
    } else {
      return start([fn = std::forward<F>(fn)](std::stop_token) mutable { fn(); });
    }
  }

  // How many tasks have not returned yet.
  int Running() const;

  // Asks every task to stop and joins them all, also those started meanwhile.
  void JoinAll();

 private:
  struct Task {
    bool done = false;  // guarded by the Background's mu_: the task has returned
    std::jthread thread;
  };
  bool start(std::function<void(std::stop_token)> fn);

  const int limit_;
  mutable Mutex mu_;
  std::list<Task> tasks_ GUARDED_BY(mu_);  // a list: a task keeps its address while it runs
  int running_ GUARDED_BY(mu_) = 0;
};

}  // namespace orvane
