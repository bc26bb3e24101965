/*
 * Turns pointer, button, wheel, key and text input into fixed-size records without calling the
 * system. Each builder starts from a default record, zero apart from its type, and fills in the
 * fields its form needs. CopyRecord later writes the finished record into the caller's buffer.
 */
#include "input/sendinput_records.h"

#include <cstring>

#include "base/format.h"
#include "base/utf.h"

namespace orvane::input::sendinput {

// out must have room for kRecordSize bytes whichever form the variant holds, as both are that
// size.
void CopyRecord(const Record& record, void* out) {
  std::visit([out](const auto& r) { std::memcpy(out, &r, kRecordSize); }, record);
}

Result<mouseInput> MoveAbsRecord(const VirtualScreen& s, int x, int y) {
  if (s.Width <= 1 || s.Height <= 1) return Fail("no virtual screen");
  mouseInput r;
  // With Left -1920 and Width 3840, x 1919 gives 3839 * 65535 / 3839 = 65535. The product outgrows
  // 32 bits once the offset passes 32768, hence the widening.
  r.dx = int32_t((int64_t(x) - s.Left) * 65535 / (int64_t(s.Width) - 1));
  r.dy = int32_t((int64_t(y) - s.Top) * 65535 / (int64_t(s.Height) - 1));
  r.flags = kMove | kVirtualDesk | kAbsolute;
  return r;
}

mouseInput MoveRelRecord(int dx, int dy) {
  mouseInput r;
  r.dx = dx;
  r.dy = dy;
  r.flags = kMove;
  return r;
}

Result<mouseInput> ButtonRecord(int button, bool down) {
  struct Row {
    uint32_t down, up, data;
  };
  // Indexed by button number. The last two rows share their flags, so only data tells them apart.
  static constexpr Row kRows[] = {{kLeftDown, kLeftUp, 0},
                                  {kMiddleDown, kMiddleUp, 0},
                                  {kRightDown, kRightUp, 0},
                                  {kXDown, kXUp, kXButton1},
                                  {kXDown, kXUp, kXButton2}};
  if (button < 0 || button > 4) return Errorf("bad button %d", button);
  const Row& row = kRows[button];
  mouseInput r;
  r.flags = down ? row.down : row.up;
  r.data = row.data;
  return r;
}

std::vector<mouseInput> WheelRecords(int dx, int dy) {
  std::vector<mouseInput> out;
  if (dy != 0) {
    mouseInput r;
    // A dy of 120 becomes 0xFFFFFF88, that is -120; widening first keeps negating the smallest int
    // defined.
    r.data = uint32_t(-int64_t(dy));  // the two's-complement amount Windows reads as signed
    r.flags = kWheel;
    out.push_back(r);
  }
  if (dx != 0) {
    mouseInput r;
    r.data = uint32_t(int64_t(dx));
    r.flags = kHWheel;
    out.push_back(r);
  }
  return out;
}

keyInput KeyRecord(uint16_t scan, bool extended, bool down) {
  keyInput r;
  r.scan = scan;
  r.flags = kScanCode | (extended ? kExtendedKey : 0) | (down ? 0 : kKeyUp);
  return r;
}

std::vector<keyInput> TextRecords(std::string_view text) {
  std::vector<keyInput> out;
  for (char16_t unit : utf::ToUTF16(text)) {
    keyInput r;
    r.scan = uint16_t(unit);
    r.flags = kUnicode;
    out.push_back(r);
    r.flags = kUnicode | kKeyUp;
    out.push_back(r);
  }
  return out;
}

}  // namespace orvane::input::sendinput
