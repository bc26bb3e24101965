/*
 * Builds one map from browser key codes to scan codes on first use and answers lookups from it.
 * The handler looks up the code of each key event it applies and injects the result, so a wrong
 * entry here presses a different key on the host. Nothing modifies the map once it is built, so
 * concurrent lookups need no lock.
 */
#include "input/keys.h"

namespace orvane::input {

namespace {

std::map<std::string, Key, std::less<>> BuildTable() {
  std::map<std::string, Key, std::less<>> t;
  auto plain = [&](const char* code, uint16_t scan) { t[code] = Key{scan, false}; };
  // An extended key may share its number with a plain one: 0x1C is Enter, and with the flag
  // NumpadEnter. Key comparison covers both fields, so the handler holds and releases the two
  // separately.
  auto ext = [&](const char* code, uint16_t scan) { t[code] = Key{scan, true}; };
  // Runs of keys that sit next to each other in scan-code order.
  auto run = [&](std::initializer_list<const char*> codes, uint16_t first) {
    // List order assigns the codes: Digit1 gets 0x02 and Digit0, the tenth, gets 0x0B, just below
    // Minus. Inserting a name shifts those after it.
    for (const char* c : codes) plain(c, first++);
  };

  plain("Escape", 0x01);
  run({"Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9",
       "Digit0"},
      0x02);
  plain("Minus", 0x0C);
  plain("Equal", 0x0D);
  plain("Backspace", 0x0E);
  plain("Tab", 0x0F);
  run({"KeyQ", "KeyW", "KeyE", "KeyR", "KeyT", "KeyY", "KeyU", "KeyI", "KeyO", "KeyP"}, 0x10);
  plain("BracketLeft", 0x1A);
  plain("BracketRight", 0x1B);
  plain("Enter", 0x1C);
  plain("ControlLeft", 0x1D);
  run({"KeyA", "KeyS", "KeyD", "KeyF", "KeyG", "KeyH", "KeyJ", "KeyK", "KeyL"}, 0x1E);
  plain("Semicolon", 0x27);
  plain("Quote", 0x28);
  plain("Backquote", 0x29);
  plain("ShiftLeft", 0x2A);
  plain("Backslash", 0x2B);
  run({"KeyZ", "KeyX", "KeyC", "KeyV", "KeyB", "KeyN", "KeyM"}, 0x2C);
  plain("Comma", 0x33);
  plain("Period", 0x34);
  plain("Slash", 0x35);
  plain("ShiftRight", 0x36);
  plain("NumpadMultiply", 0x37);
  plain("AltLeft", 0x38);
  plain("Space", 0x39);
  plain("CapsLock", 0x3A);
  run({"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10"}, 0x3B);
  plain("NumLock", 0x45);
  plain("ScrollLock", 0x46);
  plain("Numpad7", 0x47);
  plain("Numpad8", 0x48);
  plain("Numpad9", 0x49);
  plain("NumpadSubtract", 0x4A);
  plain("Numpad4", 0x4B);
  plain("Numpad5", 0x4C);
  plain("Numpad6", 0x4D);
  plain("NumpadAdd", 0x4E);
  plain("Numpad1", 0x4F);
  plain("Numpad2", 0x50);
  plain("Numpad3", 0x51);
  plain("Numpad0", 0x52);
  plain("NumpadDecimal", 0x53);
  plain("IntlBackslash", 0x56);
  plain("F11", 0x57);
  plain("F12", 0x58);

  ext("NumpadEnter", 0x1C);
  ext("ControlRight", 0x1D);
  ext("NumpadDivide", 0x35);
  ext("PrintScreen", 0x37);
  ext("AltRight", 0x38);
  ext("Home", 0x47);
  ext("ArrowUp", 0x48);
  ext("PageUp", 0x49);
  ext("ArrowLeft", 0x4B);
  ext("ArrowRight", 0x4D);
  ext("End", 0x4F);
  ext("ArrowDown", 0x50);
  ext("PageDown", 0x51);
  ext("Insert", 0x52);
  ext("Delete", 0x53);
  ext("MetaLeft", 0x5B);
  ext("MetaRight", 0x5C);
  ext("ContextMenu", 0x5D);
  return t;
}

}  // namespace

const std::map<std::string, Key, std::less<>>& KeyTable() {
  // A function-local static is initialised once, even when several threads arrive together.
  static const auto table = BuildTable();
  return table;
}

std::optional<Key> LookupKey(std::string_view code) {
  const auto& t = KeyTable();
  // The transparent comparator lets find take the string_view without building a std::string.
  auto it = t.find(code);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

}  // namespace orvane::input
