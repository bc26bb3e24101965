// capture/encoders_view.h: the table of usable encoders as the admin state shows it.
//
// Probing every encoder takes seconds, so the table is filled in the background: the first Get
// with a lister installed starts, once, a thread that runs the lister and stores its result;
// every Get returns the last stored table at once (empty until probing has finished, and empty
// while no lister is installed). The view owns that thread and joins it when destroyed. Safe
// from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include "capture/encoders.h"

namespace orvane::capture {

class EncodersView {
 public:
  using Lister = std::function<EncoderMap()>;

  void SetLister(Lister lister);
  EncoderMap Get();
  // Waits for a probe that is running to finish. The program calls it before it returns from
  // main: a probe still running while static objects are destroyed uses some that are gone.
  void Wait();

 private:
  std::mutex mu_;
  Lister lister_;
  EncoderMap table_;
  bool started_ = false;
  std::jthread worker_;  // last member: joined before the fields it writes go away
};

}  // namespace orvane::capture
