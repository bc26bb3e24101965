/*
 * Converts between UTF-8, code points and UTF-16 without reporting errors: malformed input becomes
 * U+FFFD. ToUTF16 reads its text through Decode, and FromUTF16 joins surrogate pairs and writes
 * through FromCodePoint. FromCodePoint itself checks nothing, so it relies on being given a valid
 * code point.
 */
#include "base/utf.h"

namespace orvane::utf {

std::vector<char32_t> Decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // These defaults stand unless a branch accepts the sequence. A bad byte gives one U+FFFD and
    // the next byte is tried afresh: E2 82 41 becomes two U+FFFD and "A".
    char32_t cp = 0xFFFD;
    size_t len = 1;
    auto cont = [&](size_t k) { return i + k < s.size() && (uint8_t(s[i + k]) & 0xC0) == 0x80; };
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && cont(1)) {
      char32_t v = (char32_t(c & 0x1F) << 6) | (uint8_t(s[i + 1]) & 0x3F);
      // A smaller value would be an overlong form: C0 80 decodes to 0 and is refused.
      if (v >= 0x80) {
        cp = v;
        len = 2;
      }
    } else if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
      char32_t v = (char32_t(c & 0x0F) << 12) | (char32_t(uint8_t(s[i + 1]) & 0x3F) << 6) |
                   (uint8_t(s[i + 2]) & 0x3F);
      // Refuses overlong forms and the surrogate halves, which are not characters.
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        len = 3;
      }
    } else if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
      char32_t v = (char32_t(c & 0x07) << 18) | (char32_t(uint8_t(s[i + 1]) & 0x3F) << 12) |
                   (char32_t(uint8_t(s[i + 2]) & 0x3F) << 6) | (uint8_t(s[i + 3]) & 0x3F);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        cp = v;
        len = 4;
      }
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::u16string ToUTF16(std::string_view text) {
  std::u16string out;
  for (char32_t cp : Decode(text)) {
    if (cp >= 0x10000) {
      // U+1F600 leaves F600: the upper ten bits, 3D, give D83D and the lower ten, 200, give DE00.
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

std::string FromCodePoint(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: four bits, then six, then six.
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
  return out;
}

std::string FromUTF16(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      // Steps over the low half, which the pair has used up.
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A half without its partner; what follows is read on its own.
      cp = 0xFFFD;
    }
    out += FromCodePoint(cp);
  }
  return out;
}

}  // namespace orvane::utf
