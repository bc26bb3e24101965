// rtc/strand.h: ordered work on a small pool of threads.
//
// GStreamer calls us on its own threads (webrtcbinN:pc, streaming threads), where nothing may
// block. Those handlers copy what they got and post it to their peer connection's Strand; the
// Strand runs its tasks one at a time, in order, on one of the pool's threads. The Pool belongs
// to the engine and is joined when the engine goes; it must outlive every Strand on it.
//
// Waking a thread costs more than most tasks (a media push is some hundred microseconds, and a
// frame posts one to every session at once), so a strand that becomes ready wakes a sleeping
// thread only when the threads already running have more than a few strands each waiting for
// them. A thread that has been on one strand for long (a slow or stuck send path) no longer
// counts as running, and while strands wait for running threads, one sleeping thread watches
// them with a deadline, so that no strand waits long behind another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::rtc {

class Strand;

class Pool {
 public:
  // name (at most 15 characters) names the threads, so that profiles and thread lists tell them
  // apart.
  explicit Pool(int threads, const char* name = "rtc-pool");
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::shared_ptr<Strand> NewStrand();

 private:
  friend class Strand;
  void Schedule(std::shared_ptr<Strand> strand);
  void Work(std::stop_token stop, size_t index, const char* name);
  using Clock = std::chrono::steady_clock;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<Strand>> ready_;
  // When each thread took its current strand; none while it waits for work.
  std::vector<Clock::time_point> busy_since_;
  int idle_ = 0;                       // threads waiting for work
  int wakes_ = 0;                      // of those, told to come and take a strand
  bool watched_ = false;               // a waiting thread watches the ready strands with a deadline
  bool watcher_ = false;               // and that thread has taken up the watch
  std::vector<std::jthread> threads_;  // last: the threads use the members above
};

class Strand : public std::enable_shared_from_this<Strand> {
 public:
  // Queues fn; dropped once the strand is closed.
  void Post(std::function<void()> fn);
  // Drops what is queued and waits for a running task to return, unless called from that task.
  // No task runs afterwards.
  void Close();

 private:
  friend class Pool;
  explicit Strand(Pool* pool) : pool_(pool) {}
  void Drain();

  Pool* const pool_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  bool closed_ = false;
  std::thread::id running_;
};

}  // namespace orvane::rtc
