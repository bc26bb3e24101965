// rtc/strand.h: ordered work on a small pool of threads.
//
// GStreamer calls us on its own threads (webrtcbinN:pc, streaming threads), where nothing may
// block. Those handlers copy what they got and post it to their peer connection's Strand; the
// Strand runs its tasks one at a time, in order, on one of the pool's threads. The Pool belongs
// to the engine and is joined when the engine goes; it must outlive every Strand on it.
#pragma once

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
  void Work(std::stop_token stop, const char* name);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<Strand>> ready_;
  std::vector<std::jthread> threads_;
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
