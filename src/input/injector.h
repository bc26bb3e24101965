// input/injector.h: Injector delivers viewer input to the local desktop.
//
// One per host process, shared by every session's handler. Implementations serialise the calls
// of all sessions themselves (one injection thread); callers may call from any thread.
// The Linux form uses XTest (input/linux/), the Windows form SendInput (input/win/);
// LogInjector only logs, for hosts started with fake input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace orvane::input {

class Injector {
 public:
  virtual ~Injector() = default;
  // Press or release mouse button 0..4 (left, middle, right, back, forward: the numbering of
  // browser mouse events).
  virtual Result<> Button(int button, bool down) = 0;
  // Press or release a key by its set-1 scan code; extended keys are E0-prefixed.
  virtual Result<> Key(uint16_t scan, bool extended, bool down) = 0;
  // Move the pointer to a point of the whole desktop, in desktop pixels.
  virtual Result<> MoveAbs(int x, int y) = 0;
  virtual Result<> MoveRel(int dx, int dy) = 0;
  // Type a text, independent of the keyboard layout.
  virtual Result<> Text(const std::string& text) = 0;
  // Turn the wheel; 120 units are one notch; dy > 0 scrolls down, dx > 0 right.
  virtual Result<> Wheel(int dx, int dy) = 0;
};

// The injector of a host started with fake input: logs buttons, keys and text, never fails.
class LogInjector final : public Injector {
 public:
  Result<> Button(int button, bool down) override;
  Result<> Key(uint16_t scan, bool extended, bool down) override;
  Result<> MoveAbs(int, int) override { return {}; }
  Result<> MoveRel(int, int) override { return {}; }
  Result<> Text(const std::string& text) override;
  Result<> Wheel(int, int) override { return {}; }
};

// The platform's real injector (XTest on the host's X display, SendInput on Windows).
Result<std::unique_ptr<Injector>> NewInjector();

}  // namespace orvane::input
