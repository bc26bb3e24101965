// A virtual X display for tests: Xvfb on a free display number, at 96 DPI, stopped when the
// object goes away. A missing Xvfb fails the test (scripts/setup installs it).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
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
    // Another test may start an X server on the same number at the same moment: only a display
    // whose lock file names our own Xvfb is ours (the other one's would answer just as well).
    std::string lock = "/tmp/.X" + display_.substr(1) + "-lock";
    for (int i = 0; i < 100; ++i) {
      if (OwnLock(lock)) {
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
  bool OwnLock(const std::string& lock) const {
    std::FILE* f = std::fopen(lock.c_str(), "r");
    if (!f) return false;
    long pid = 0;
    bool read = std::fscanf(f, "%ld", &pid) == 1;
    std::fclose(f);
    return read && pid == long(child_->pid());
  }
  std::string display_;
  std::unique_ptr<Child> child_;
};

}  // namespace orvane::testing
