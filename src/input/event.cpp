/*
 * Turns one data-channel message into an Event, or into nothing when it is too long or malformed.
 */
#include "input/event.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace orvane::input {

std::optional<Event> DecodeEvent(std::string_view message) {
  if (message.size() > kMaxEventBytes) return std::nullopt;
  auto obj = json::ParseObject(message);
  if (!obj) return std::nullopt;
  Event e;
  // The chain stops at the first field that fails, and the partly filled event is then discarded
  // whole.
  bool ok = json::Read(*obj, "t", e.T) && json::Read(*obj, "m", e.M) &&
            json::Read(*obj, "x", e.X) && json::Read(*obj, "y", e.Y) &&
            json::Read(*obj, "dx", e.DX) && json::Read(*obj, "dy", e.DY) &&
            json::Read(*obj, "b", e.B) && json::Read(*obj, "d", e.D) &&
            json::Read(*obj, "c", e.C) && json::Read(*obj, "s", e.S);
  if (!ok) return std::nullopt;
  return e;
}

}  // namespace orvane::input
