// pad/linux/uinput_bus.h: virtual Xbox 360 controllers through the kernel's uinput.
//
// Each slot 1 to 4 that gets a report becomes one input device that looks like the kernel's
// own driver for a wired Xbox 360 pad (vendor 0x045e, product 0x028e, the same key and axis
// codes), so games and SDL treat it as one. Like the ViGEm bus, a slot's device is made on its
// first report and removed by Unplug.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "pad/bus.h"

namespace orvane::pad {

// One evdev event (struct input_event without the time).
struct EvdevEvent {
  uint16_t Type = 0;
  uint16_t Code = 0;
  int32_t Value = 0;
  bool operator==(const EvdevEvent&) const = default;
};

// The events that put a virtual pad into the report's state, ending with SYN_REPORT: the
// buttons as keys, sticks on ABS_X/Y/RX/RY (y counting down, as the kernel's driver reports),
// triggers on ABS_Z/RZ (0..255), the D-pad on ABS_HAT0X/Y (-1..1).
std::vector<EvdevEvent> UinputEvents(const Report& report);

// The name of the device of a slot.
std::string UinputName(int slot);

// The bus over the uinput device at path; an error when it cannot be opened for writing.
Result<std::unique_ptr<Bus>> NewUinputBus(const std::string& path);

}  // namespace orvane::pad
