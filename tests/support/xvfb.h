// A virtual X display for tests: Xvfb on a free display number, at 96 DPI, stopped when the
// object goes away. A missing Xvfb fails the test (scripts/setup installs it).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <X11/Xlib.h>

#include "support/child.h"

namespace orvane::testing {

class Xvfb {
 public:
  explicit Xvfb(const std::string& size = "1280x720x24") {
    for (int n = 90 + (::getpid() % 300); n < 1000; ++n) {
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      struct stat st{};
      if (::stat(lock.c_str(), &st) == 0) continue;
      display_ = ":" + std::to_string(n);
      child_ = std::make_unique<Child>(std::vector<std::string>{
          "/usr/bin/Xvfb", display_, "-screen", "0", size, "-dpi", "96", "-nolisten", "tcp",
          "-noreset"});
      if (WaitReady()) return;
      child_.reset();
    }
    display_.clear();
  }
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  std::string env() const { return "DISPLAY=" + display_; }

 private:
  bool WaitReady() {
    for (int i = 0; i < 100; ++i) {
      if (Display* d = XOpenDisplay(display_.c_str())) {
        XCloseDisplay(d);
        return true;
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
