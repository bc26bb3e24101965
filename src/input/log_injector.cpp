/*
 * Writes button, key and text input to the log and reports success; a key's extended flag is
 * accepted but not logged.
 */
#include "base/log.h"
#include "input/injector.h"

namespace orvane::input {

Result<> LogInjector::Button(int button, bool down) {
  log::Printf("fake input: button %d down=%v", button, down);
  return {};
}

Result<> LogInjector::Key(uint16_t scan, bool, bool down) {
  log::Printf("fake input: key %#x down=%v", scan, down);
  return {};
}

Result<> LogInjector::Text(const std::string& text) {
  log::Printf("fake input: text %q", text);
  return {};
}

}  // namespace orvane::input
