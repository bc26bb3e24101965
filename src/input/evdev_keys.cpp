#include "input/evdev_keys.h"

namespace orvane::input {

std::optional<int> ScanToEvdev(uint16_t scan, bool extended) {
  if (!extended) {
    // The first 0x58 evdev numbers were defined to equal the set-1 scan codes of the
    // classic 102-key keyboard (KEY_ESC = 1 ... KEY_KPDOT = 83, KEY_102ND = 86, KEY_F12 = 88).
    if (scan >= 0x01 && scan <= 0x53) return scan;
    if (scan >= 0x56 && scan <= 0x58) return scan;
    return std::nullopt;
  }
  switch (scan) {
    case 0x1C:
      return 96;  // KEY_KPENTER
    case 0x1D:
      return 97;  // KEY_RIGHTCTRL
    case 0x35:
      return 98;  // KEY_KPSLASH
    case 0x37:
      return 99;  // KEY_SYSRQ (Print Screen)
    case 0x38:
      return 100;  // KEY_RIGHTALT
    case 0x47:
      return 102;  // KEY_HOME
    case 0x48:
      return 103;  // KEY_UP
    case 0x49:
      return 104;  // KEY_PAGEUP
    case 0x4B:
      return 105;  // KEY_LEFT
    case 0x4D:
      return 106;  // KEY_RIGHT
    case 0x4F:
      return 107;  // KEY_END
    case 0x50:
      return 108;  // KEY_DOWN
    case 0x51:
      return 109;  // KEY_PAGEDOWN
    case 0x52:
      return 110;  // KEY_INSERT
    case 0x53:
      return 111;  // KEY_DELETE
    case 0x5B:
      return 125;  // KEY_LEFTMETA
    case 0x5C:
      return 126;  // KEY_RIGHTMETA
    case 0x5D:
      return 127;  // KEY_COMPOSE (context menu)
    default:
      return std::nullopt;
  }
}

}  // namespace orvane::input
