// input/linux/spare_keys.h: typing any Unicode character on X, independent of the layout.
//
// X clients turn a key code into a character through the keyboard mapping, so the injector
// points a key code that no physical key uses (a spare) at the keysym of the character, then
// presses and releases it. A client reads the mapping when it handles the mapping notice that
// comes before the key event, so a spare must not be pointed elsewhere before the client has
// handled the key; SpareKeys therefore keeps characters on their spares (a text with repeated
// characters remaps nothing the second time) and reuses the least recently used spare, telling
// the injector when that spare was last pressed so it can give clients time first. The spares
// are set back to no keysym when the injector closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace orvane::input::x11 {

// The keysyms that type a text: Latin-1 characters are their own keysyms, every other
// character is 0x01000000 + its code point; a line break (LF, CR or CR LF) is Return, a tab
// is Tab, and other control characters are left out.
std::vector<uint32_t> TextKeysyms(std::string_view text);

inline constexpr uint32_t kKeysymReturn = 0xFF0D;
inline constexpr uint32_t kKeysymTab = 0xFF09;

class SpareKeys {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SpareKeys(std::vector<int> keycodes);

  struct Pick {
    int Keycode = 0;
    bool Remap = false;            // the key code must be pointed at the keysym first
    Clock::time_point LastUsed{};  // when this key code was last pressed (epoch: never)
  };

  // The key code to type keysym with, or none when there are no spares.
  std::optional<Pick> Take(uint32_t keysym, Clock::time_point now);

  // The key codes pointed at some keysym so far.
  std::vector<int> Mapped() const;
  bool Empty() const { return slots_.empty(); }

 private:
  struct Slot {
    int keycode = 0;
    uint32_t keysym = 0;  // 0: not pointed at anything yet
    Clock::time_point used{};
    uint64_t tick = 0;
  };
  std::vector<Slot> slots_;
  uint64_t tick_ = 0;
};

}  // namespace orvane::input::x11
