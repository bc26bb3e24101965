/*
 * Turns each names list into stored banner text and wakes the derived window to show it. A hotkey
 * press takes another path: Panic sets a flag, and the panic thread picks it up and runs the
 * action. One mutex guards text, hotkey state and flag, and is released before any callback or
 * Post.
 */
#include "host/banner.h"

#include <mutex>

namespace orvane::host {

Banner::Banner(std::function<void()> on_panic)
    : on_panic_(std::move(on_panic)),
      panic_thread_([this](std::stop_token stop) { panicLoop(stop); }) {}

// StopWindow cannot be called here: the derived part is already destroyed.
Banner::~Banner() {
  panic_thread_.request_stop();
  if (panic_thread_.joinable()) panic_thread_.join();
}

void Banner::Stop() {
  StopWindow();
  panic_thread_.request_stop();
  if (panic_thread_.joinable()) panic_thread_.join();
}

void Banner::Sessions(const std::vector<std::string>& names) {
  // Show reads the configuration under its own lock: asked before ours is taken.
  bool show = !Show || Show();
  bool hotkey = HotkeyRegistered();
  BannerText text = ComposeBanner(names, show, hotkey);
  {
    MutexLock lock(mu_);
    current_ = std::move(text);
  }
  Post();
}

BannerText Banner::Current() const {
  MutexLock lock(mu_);
  return current_;
}

bool Banner::HotkeyRegistered() const {
  MutexLock lock(mu_);
  return hotkey_;
}

void Banner::SetHotkeyRegistered(bool ok) {
  MutexLock lock(mu_);
  hotkey_ = ok;
}

void Banner::Panic() {
  {
    MutexLock lock(mu_);
    panic_pending_ = true;
  }
  panic_cv_.notify_one();
}

void Banner::panicLoop(std::stop_token stop) {
  for (;;) {
    {
      MutexLock lock(mu_);
      if (!panic_cv_.wait(mu_, stop, [this]() NO_THREAD_SAFETY_ANALYSIS { return panic_pending_; }))
        return;
      // Cleared before the action runs, so several presses during a run cause one further run.
      panic_pending_ = false;
    }
    // Ending the sessions refreshes this banner through Sessions: never under our lock.
    if (on_panic_) on_panic_();
  }
}

}  // namespace orvane::host
