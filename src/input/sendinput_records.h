// input/sendinput_records.h: the input records that the Windows injector hands to SendInput.
//
// Each record is one 40-byte INPUT of 64-bit Windows, in the mouse or the keyboard form; the
// layouts below match INPUT byte for byte (the Windows adapter checks that at compile time and
// only copies them), so everything that decides what is injected is built and tested here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace orvane::input::sendinput {

inline constexpr uint32_t kInputMouse = 0;
inline constexpr uint32_t kInputKeyboard = 1;

// MOUSEEVENTF_* flags.
inline constexpr uint32_t kMove = 0x0001;
inline constexpr uint32_t kLeftDown = 0x0002;
inline constexpr uint32_t kLeftUp = 0x0004;
inline constexpr uint32_t kRightDown = 0x0008;
inline constexpr uint32_t kRightUp = 0x0010;
inline constexpr uint32_t kMiddleDown = 0x0020;
inline constexpr uint32_t kMiddleUp = 0x0040;
inline constexpr uint32_t kXDown = 0x0080;
inline constexpr uint32_t kXUp = 0x0100;
inline constexpr uint32_t kWheel = 0x0800;
inline constexpr uint32_t kHWheel = 0x1000;
inline constexpr uint32_t kVirtualDesk = 0x4000;
inline constexpr uint32_t kAbsolute = 0x8000;
// XBUTTON1 / XBUTTON2, the extra-button numbers in `data`.
inline constexpr uint32_t kXButton1 = 1;
inline constexpr uint32_t kXButton2 = 2;
// KEYEVENTF_* flags.
inline constexpr uint32_t kExtendedKey = 0x1;
inline constexpr uint32_t kKeyUp = 0x2;
inline constexpr uint32_t kUnicode = 0x4;
inline constexpr uint32_t kScanCode = 0x8;

// INPUT with a MOUSEINPUT; unused trailing bytes are zero.
struct mouseInput {
  uint32_t typ = kInputMouse;
  uint32_t pad0 = 0;
  int32_t dx = 0;
  int32_t dy = 0;
  uint32_t data = 0;  // wheel amount or extra-button number
  uint32_t flags = 0;
  uint32_t time = 0;
  uint32_t pad1 = 0;
  uint64_t extra = 0;  // dwExtraInfo, pointer-sized on 64-bit Windows
  bool operator==(const mouseInput&) const = default;
};

// INPUT with a KEYBDINPUT; unused trailing bytes are zero.
struct keyInput {
  uint32_t typ = kInputKeyboard;
  uint32_t pad0 = 0;
  uint16_t vk = 0;
  uint16_t scan = 0;  // scan code, or the UTF-16 unit with kUnicode
  uint32_t flags = 0;
  uint32_t time = 0;
  uint32_t pad1 = 0;
  uint64_t extra = 0;
  uint64_t pad2 = 0;
  bool operator==(const keyInput&) const = default;
};

inline constexpr size_t kRecordSize = 40;
static_assert(sizeof(mouseInput) == kRecordSize && sizeof(keyInput) == kRecordSize);
static_assert(offsetof(mouseInput, dx) == 8 && offsetof(mouseInput, data) == 16 &&
              offsetof(mouseInput, flags) == 20 && offsetof(mouseInput, extra) == 32);
static_assert(offsetof(keyInput, vk) == 8 && offsetof(keyInput, scan) == 10 &&
              offsetof(keyInput, flags) == 12 && offsetof(keyInput, extra) == 24);

using Record = std::variant<mouseInput, keyInput>;

// Copies the record's 40 bytes to out (an INPUT).
void CopyRecord(const Record& record, void* out);

// The virtual desktop (all monitors), from GetSystemMetrics.
struct VirtualScreen {
  int Left = 0, Top = 0, Width = 0, Height = 0;
};

// Absolute move to desktop pixel (x, y): coordinates normalised to 0..65535 over the virtual
// screen so that its first and last pixels are reached exactly; "no virtual screen" when it is
// not at least 2 pixels in each direction.
Result<mouseInput> MoveAbsRecord(const VirtualScreen& screen, int x, int y);
mouseInput MoveRelRecord(int dx, int dy);
// "bad button %d" outside 0..4.
Result<mouseInput> ButtonRecord(int button, bool down);
// Vertical first (a positive viewer dy scrolls down, a positive Windows amount up), then
// horizontal; none when both are 0.
std::vector<mouseInput> WheelRecords(int dx, int dy);
keyInput KeyRecord(uint16_t scan, bool extended, bool down);
// A down and an up record per UTF-16 unit (surrogate pairs outside the BMP), in order.
std::vector<keyInput> TextRecords(std::string_view text);

}  // namespace orvane::input::sendinput
