// input/linux/xtest_injector.h: the injector for an X display, through the XTEST extension.
//
// It opens a connection of its own that only its injection thread uses. Keys go by scan code
// to the evdev key codes of the server, so the server's layout decides the character; text is
// typed through spare key codes pointed at each character's keysym (input/linux/spare_keys.h),
// so it does not depend on the layout; the wheel turns in notches of 120 units with the rest
// kept. Pointer moves are posted, not waited for: pending moves fold into the latest, so a
// stream of moves never queues up behind keys and clicks.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "input/injector.h"

namespace orvane::input {

// The injector for the named X display ("" for $DISPLAY).
Result<std::unique_ptr<Injector>> NewXTestInjector(const std::string& display);

}  // namespace orvane::input
