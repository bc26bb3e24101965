// input/handler.h: the input handler of one session.
//
// The session feeds it every message of its `input` and `mouse` channels (from the WebRTC
// stack's tasks, possibly two at once); the handler validates each event, maps monitor-relative
// positions to desktop pixels and browser key codes to scan codes, remembers which keys and
// buttons this viewer holds down, and calls the host's injector. One mutex makes the two
// channels one sequence and is held across the injector call, so the held sets always match
// what was injected.
//
// Nothing this viewer pressed may stay stuck on the host. The session layer therefore:
//  - calls ReleaseAll on the control message `release` (the viewer's window lost focus);
//  - calls SetAllowed(false) when the session loses its keyboard-and-mouse permission and
//    SetAllowed(true) when it gets it back;
//  - calls Close when the session ends, whatever ended it (bye, kick, a failed peer connection).
// SetAllowed(false) and Close release everything under the same mutex and make the handler
// refuse later events, so an event that was already on its way (the permission check passed,
// the channel delivered it late) cannot press a key that nobody releases. Each held key and
// button is released once: a release empties the held sets, so repeating any of these calls
// injects nothing more.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "input/event.h"
#include "input/injector.h"
#include "input/keys.h"
#include "proto/monitor.h"

namespace orvane::input {

struct Point {
  int X = 0, Y = 0;
  bool operator==(const Point&) const = default;
};

// The desktop pixel of position (x, y) of the monitor with that id: 0 is the first pixel
// column or row, 1 the last, values outside 0..1 are clamped, values between are rounded to the
// nearest pixel. "no monitor %d" when no monitor has the id.
Result<Point> ToDesktop(const std::vector<proto::Monitor>& monitors, int id, double x, double y);

// Text events longer than this many code points are refused with "text too long".
inline constexpr size_t kMaxTextChars = 200;

class Handler {
 public:
  Handler(std::shared_ptr<Injector> inj, std::vector<proto::Monitor> mons);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Applies one event; the errors are "unknown event %q", "bad button %d", "text too long",
  // "no monitor %d" and the injector's own. Does nothing while not allowed or after Close.
  Result<> Apply(const Event& event);

  // Decodes a data-channel message and applies it: a message that does not decode is dropped,
  // an error is logged as "input: %v". The whole input path after the session's KBM check.
  void Receive(std::string_view message);

  // Releases every held key, then every pressed button; injector errors are ignored and both
  // sets end empty. The handler goes on accepting events.
  void ReleaseAll();

  // Gate for the session's keyboard-and-mouse permission; false releases everything held and
  // drops every later event until it is true again.
  void SetAllowed(bool allowed);

  // The session ended: releases everything held and drops every later event for good.
  void Close();

  // What this viewer holds down now.
  std::vector<Key> HeldKeys() const;
  std::vector<int> HeldButtons() const;

 private:
  void releaseAllLocked();

  mutable std::mutex mu_;
  const std::shared_ptr<Injector> inj_;
  const std::vector<proto::Monitor> mons_;
  std::set<Key> keys_;
  std::map<int, bool> btns_;
  bool allowed_ = true;
  bool closed_ = false;
};

}  // namespace orvane::input
