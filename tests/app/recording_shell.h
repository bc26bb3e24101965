// A Shell that keeps every notification and counts the times the window was brought up.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"

namespace orvane::app::testing {

class RecordingShell final : public Shell {
 public:
  void Notify(const std::string& title, const std::string& text) override {
    std::lock_guard lock(mu_);
    notes_.emplace_back(title, text);
  }
  void Quit() override {}
  void Show() override {
    std::lock_guard lock(mu_);
    ++shown_;
  }
  void Window(const std::string&) override {}

  std::vector<std::pair<std::string, std::string>> Notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  int Shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> notes_;
  int shown_ = 0;
};

}  // namespace orvane::app::testing
