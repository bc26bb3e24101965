// A virtual X display for tests: Xvfb on a free display number, at 96 DPI, stopped when the
// object goes away. A missing Xvfb fails the test (scripts/setup installs it).
//
// Test programs run in parallel and pick numbers near each other, so a number is only taken
// once the server that answers on it is our own child (its lock file holds the child's pid):
// otherwise a test could talk to another test's server. Stopping with SIGTERM lets Xvfb remove
// its lock file; a lock left by a killed server (its pid gone) does not block the number.
#pragma once

#include <X11/Xlib.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/child.h"

namespace orvane::testing {

class Xvfb {
 public:
  explicit Xvfb(const std::string& size = "1280x720x24") {
    for (int n = 90 + (::getpid() % 300); n < 1000; ++n) {
      if (LockHolder(n) > 0) continue;
      display_ = ":" + std::to_string(n);
      child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/Xvfb", display_,
                                                                "-screen", "0", size, "-dpi", "96",
                                                                "-nolisten", "tcp", "-noreset"});
      if (WaitReady(n)) return;
      child_.reset();
    }
    display_.clear();
  }
  ~Xvfb() {
    if (!child_) return;
    child_->Signal(SIGTERM);
    child_->Wait(std::chrono::seconds(5));
  }
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  std::string env() const { return "DISPLAY=" + display_; }

 private:
  // The live pid in display n's lock file, 0 when there is none.
  static pid_t LockHolder(int n) {
    std::ifstream f("/tmp/.X" + std::to_string(n) + "-lock");
    long pid = 0;
    if (!(f >> pid) || pid <= 0) return 0;
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM ? pid_t(pid) : 0;
  }
  bool WaitReady(int n) {
    for (int i = 0; i < 100; ++i) {
      if (LockHolder(n) == child_->pid()) {
        if (Display* d = XOpenDisplay(display_.c_str())) {
          XCloseDisplay(d);
          return true;
        }
      }
      if (child_->Wait(std::chrono::milliseconds(0)) >= 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string display_;
  std::unique_ptr<Child> child_;
};

}  // namespace orvane::testing
