// input/keys.h: the browser's physical key codes and their keyboard scan codes (set 1).
//
// Keys are injected by scan code, so the host's keyboard layout decides which character a key
// gives, as with a physical keyboard. The table is built once and never changes; any code that
// is not in it is ignored.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::input {

struct Key {
  uint16_t Scan = 0;  // set-1 scan code
  bool Ext = false;   // extended key (E0-prefixed)
  auto operator<=>(const Key&) const = default;
};

// The whole table, by KeyboardEvent.code ("KeyA", "ShiftLeft", ...): 104 entries.
const std::map<std::string, Key, std::less<>>& KeyTable();

// The key of a code, or none for codes outside the table.
std::optional<Key> LookupKey(std::string_view code);

}  // namespace orvane::input
