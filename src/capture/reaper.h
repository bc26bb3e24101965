// capture/reaper.h: joins the threads of capture instances whose owner has let go of them.
//
// A stream hands back an instance (its stop function) while it holds the very lock that the
// instance's packet callback takes, so the owner must not wait there for the instance's threads:
// it passes them here instead, and the reaper's own thread joins them once they have run out.
// One per process, made on first use; its destructor (at process exit) joins what is left.
// Adopt is safe from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace orvane::capture {

class Reaper {
 public:
  static Reaper& Get();
  // Takes t (a thread that has been told to end) and joins it on the reaper's thread.
  void Adopt(std::jthread t);
  ~Reaper();

 private:
  Reaper();
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::jthread> queue_;
  bool closing_ = false;
  std::jthread worker_;
};

}  // namespace orvane::capture
