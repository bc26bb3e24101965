/*
 * Turns text into keysyms and picks the spare key code for each, recording assignments that the
 * caller must carry out on the X server.
 */
#include "input/linux/spare_keys.h"

#include "base/utf.h"

namespace orvane::input::x11 {

std::vector<uint32_t> TextKeysyms(std::string_view text) {
  std::vector<uint32_t> out;
  char32_t prev = 0;
  for (char32_t cp : utf::Decode(text)) {
    bool crlf = cp == '\n' && prev == '\r';
    // Updated before the skip, so CR LF LF gives two Returns: only the LF right after the CR is
    // swallowed.
    prev = cp;
    if (crlf) continue;
    if (cp == '\n' || cp == '\r') {
      out.push_back(kKeysymReturn);
    } else if (cp == '\t') {
      out.push_back(kKeysymTab);
    } else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
      continue;
    } else if (cp < 0x100) {
      out.push_back(uint32_t(cp));
    } else {
      out.push_back(0x01000000u | uint32_t(cp));
    }
  }
  return out;
}

SpareKeys::SpareKeys(std::vector<int> keycodes) {
  for (int k : keycodes) slots_.push_back(Slot{k});
}

std::optional<SpareKeys::Pick> SpareKeys::Take(uint32_t keysym, Clock::time_point now) {
  if (slots_.empty()) return std::nullopt;
  Slot* pick = nullptr;
  for (Slot& s : slots_) {
    if (s.keysym == keysym && keysym != 0) {
      pick = &s;
      break;
    }
  }
  bool remap = pick == nullptr;
  if (remap) {
    // Unused slots have tick 0 and go first. With two spares, a, b, a, c finds ticks 3 and 2 at c,
    // which takes b's slot.
    pick = &slots_[0];
    for (Slot& s : slots_) {
      if (s.tick < pick->tick) pick = &s;
    }
  }
  // Copied before the slot is updated, because the caller needs the previous press time.
  Pick out{pick->keycode, remap, pick->used};
  pick->keysym = keysym;
  pick->used = now;
  pick->tick = ++tick_;
  return out;
}

std::vector<int> SpareKeys::Mapped() const {
  std::vector<int> out;
  for (const Slot& s : slots_) {
    if (s.keysym != 0) out.push_back(s.keycode);
  }
  return out;
}

}  // namespace orvane::input::x11
