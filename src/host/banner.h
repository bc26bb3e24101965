// host/banner.h: the on-screen session banner, the host's notifier.
//
// A small bar at the top edge of the host's primary screen tells the person at the PC who is
// connected, who asks to join and which code a pairing device must type; it never takes the
// focus and lets clicks through. The same window owns the panic hotkey Ctrl+Alt+Shift+Q, which
// runs the panic action (the host ends every session with it).
//
// Threads: Sessions() may be called from any task (never with the host lock held); it computes
// the text, stores it under the banner's lock and wakes the window thread, which alone touches
// the window system. The window thread (Linux: host/linux/banner_x11.cpp, Windows:
// host/win/banner.cpp) and the panic thread are owned by the banner and joined when it goes.
// The panic action runs on the panic thread, so the window thread never waits for it; a press
// while a panic still runs is folded into it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "host/banner_text.h"
#include "host/notifier.h"

namespace orvane::host {

class Banner : public Notifier {
 public:
  explicit Banner(std::function<void()> on_panic);
  ~Banner() override;

  // Whether the bar may be shown (the host reads show_bar under the configuration lock). Set
  // once, before the banner is handed out; unset means always. Called with no lock held.
  std::function<bool()> Show;

  void Sessions(const std::vector<std::string>& names) final;

  // What the bar shows now (empty text: hidden).
  BannerText Current() const;
  // Whether the panic hotkey was registered; without it the text does not name the key.
  bool HotkeyRegistered() const;

  // Ends the window and the panic thread, letting a running panic action finish; the bar is
  // gone afterwards. For the end of the host, so that no panic still holds the host while it
  // goes. Not from the panic action itself.
  void Stop();

 protected:
  // Asks the window thread to show Current(). Called from any thread, no lock held.
  virtual void Post() = 0;
  // Ends and joins the window thread; idempotent. Derived destructors call it first.
  virtual void StopWindow() = 0;
  // Set by the window thread once, before NewBanner returns.
  void SetHotkeyRegistered(bool ok);
  // The hotkey was pressed: hands the panic action to the panic thread and returns at once.
  void Panic();

 private:
  void panicLoop(std::stop_token stop);

  const std::function<void()> on_panic_;
  mutable Mutex mu_;
  BannerText current_ GUARDED_BY(mu_);
  bool hotkey_ GUARDED_BY(mu_) = false;
  bool panic_pending_ GUARDED_BY(mu_) = false;
  std::condition_variable_any panic_cv_;
  std::jthread panic_thread_;  // last: stopped and joined before the fields above go
};

// Starts the banner's window thread and returns once the window exists (and the hotkey was
// tried). on_panic runs on the banner's panic thread. Errors: no window system to show it on.
Result<std::shared_ptr<Banner>> NewBanner(std::function<void()> on_panic);

}  // namespace orvane::host
