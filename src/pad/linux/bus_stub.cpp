/*
 * Answers each request for a platform bus with a fixed error.
 */
#include "pad/bus.h"

namespace orvane::pad {

Result<std::unique_ptr<Bus>> NewViGEm() {
  return Fail("virtual gamepads are not available on this platform yet");
}

}  // namespace orvane::pad
