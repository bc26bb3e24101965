#include "base/strings.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace orvane {
namespace {

// White space as Unicode defines it, at either end of a text.
size_t SpaceAt(std::string_view s, size_t i, bool backwards) {
  static constexpr std::array<std::string_view, 24> kSpaces = {
      " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00a0",
      "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f"};
  auto match = [&](std::string_view sp) {
    if (backwards) return i >= sp.size() && s.substr(i - sp.size(), sp.size()) == sp;
    return s.substr(i, sp.size()) == sp;
  };
  for (auto sp : kSpaces) {
    if (match(sp)) return sp.size();
  }
  if (match("\u3000")) return 3;
  return 0;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = SpaceAt(s.substr(0, e), b, false);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    size_t n = SpaceAt(s, e, true);
    if (n == 0) break;
    e -= n;
  }
  return std::string(s.substr(b, e - b));
}

std::string_view CutUTF8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t n = max_bytes;
  // Back up over continuation bytes (10xxxxxx) to the lead byte of the cut character, which
  // then goes too. At most three: an invalid run of more is cut where it stands.
  for (size_t back = 0; n > 0 && back < 4 && (uint8_t(text[n]) & 0xC0) == 0x80; ++back) --n;
  if ((uint8_t(text[n]) & 0xC0) == 0x80) n = max_bytes;
  return text.substr(0, n);
}

namespace {
char LowerByte(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerByte(a[i]) != LowerByte(b[i])) return false;
  }
  return true;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerByte(c);
  return out;
}

std::string ErrorText(std::string_view message) {
  std::string s(message);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string ErrnoText(int err) { return ErrorText(std::strerror(err)); }

}  // namespace orvane
