// input/evdev_keys.h: set-1 scan codes to Linux evdev key numbers (KEY_*).
//
// The X servers of today number their keys by evdev (X key code = evdev number + 8), so the
// XTest injector presses the key that a physical keyboard with that scan code would.
#pragma once

#include <cstdint>
#include <optional>

namespace orvane::input {

// The evdev key number of a scan code (extended = E0-prefixed), none for codes without one.
std::optional<int> ScanToEvdev(uint16_t scan, bool extended);

// The X key code of an evdev key number.
inline constexpr int kXKeycodeOffset = 8;

}  // namespace orvane::input
