/*
 * Parses, classifies and prints IP addresses held as 16 bytes in network order. Parse picks the
 * IPv4 or IPv6 reader by the presence of a colon, and both end in the same layout, so the two
 * spellings of an IPv4 address compare equal. The range tests and String first ask Is4 which
 * family's rules apply. Malformed text gives none.
 */
#include "base/ip.h"

#include <cstdio>
#include <vector>

namespace orvane {
namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<std::array<uint8_t, 4>> ParseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t part = 0, i = 0;
  while (part < 4) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      // Checked after each digit, so a long run stops before v can overflow.
      if (v > 255) return std::nullopt;
      ++i;
    }
    size_t len = i - start;
    // A leading zero is refused because some parsers read 010 as octal 8.
    if (len == 0 || len > 3 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part++] = uint8_t(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<uint8_t, 16>> ParseV6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int ellipsis = -1;  // byte position of "::"
  size_t i = 0, n = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return out;
  }
  // Each round reads one two-byte group or a closing IPv4 tail. For fe80::1, fe80 fills bytes 0
  // and 1, ellipsis becomes 2, and the last group lands in bytes 2 and 3 for now.
  while (n < 16) {
    // An embedded IPv4 tail.
    size_t j = i;
    while (j < s.size() && HexVal(s[j]) >= 0) ++j;
    if (j < s.size() && s[j] == '.') {
      // The tail needs four bytes. ParseV4 accepts it only if it runs to the end of the text, so i
      // can jump there.
      if (n > 12) return std::nullopt;
      auto v4 = ParseV4(s.substr(i));
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) out[n++] = (*v4)[k];
      i = s.size();
      break;
    }
    int v = 0;
    size_t digits = 0;
    while (i < s.size() && HexVal(s[i]) >= 0) {
      v = v * 16 + HexVal(s[i]);
      ++i;
      if (++digits > 4) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    out[n++] = uint8_t(v >> 8);
    out[n++] = uint8_t(v);
    if (i == s.size()) break;
    if (s[i] != ':' || i + 1 == s.size()) return std::nullopt;
    ++i;
    if (s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = int(n);
      ++i;
      if (i == s.size()) break;
    }
  }
  if (i != s.size()) return std::nullopt;
  if (n < 16) {
    if (ellipsis < 0) return std::nullopt;
    size_t shift = 16 - n;
    // Copies from the last byte down because the ranges can overlap. For fe80::1, shift is 12:
    // bytes 2 and 3 move to 14 and 15, then 2 to 13 are cleared.
    for (int k = int(n) - 1; k >= ellipsis; --k) out[size_t(k) + shift] = out[size_t(k)];
    for (size_t k = size_t(ellipsis); k < size_t(ellipsis) + shift; ++k) out[k] = 0;
  } else if (ellipsis >= 0) {
    // Eight full groups leave nothing for :: to stand for.
    return std::nullopt;
  }
  return out;
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b2, uint8_t c, uint8_t d) {
  IP ip;
  for (size_t k = 0; k < 12; ++k) ip.b[k] = kV4Prefix[k];
  ip.b[12] = a;
  ip.b[13] = b2;
  ip.b[14] = c;
  ip.b[15] = d;
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseV4(text);
    if (!v4) return std::nullopt;
    return V4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  }
  auto v6 = ParseV6(text);
  if (!v6) return std::nullopt;
  IP ip;
  ip.b = *v6;
  return ip;
}

std::optional<IP> IP::ParseHost(std::string_view text) {
  // Brackets go first, so the zone in [fe80::1%eth0] is cut next.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (auto pct = text.find('%'); pct != std::string_view::npos) text = text.substr(0, pct);
  return Parse(text);
}

bool IP::Is4() const {
  for (size_t k = 0; k < 12; ++k)
    if (b[k] != kV4Prefix[k]) return false;
  return true;
}

bool IP::In(const IP& prefix, int bits) const {
  if (Is4() != prefix.Is4()) return false;
  int total = Is4() ? 96 + bits : bits;
  for (int k = 0; k < total; ++k) {
    int byte = k / 8, bit = 7 - k % 8;
    if (((b[size_t(byte)] >> bit) & 1) != ((prefix.b[size_t(byte)] >> bit) & 1)) return false;
  }
  return true;
}

bool IP::IsLoopback() const {
  if (Is4()) return b[12] == 127;
  static const IP kV6Loop = *Parse("::1");
  return *this == kV6Loop;
}

bool IP::IsPrivate() const {
  if (Is4()) {
    // For 172.31, 0x1f & 0xf0 is 16 and matches; 172.32 gives 32 and does not.
    return b[12] == 10 || (b[12] == 172 && (b[13] & 0xf0) == 16) || (b[12] == 192 && b[13] == 168);
  }
  return (b[0] & 0xfe) == 0xfc;
}

bool IP::IsLinkLocalUnicast() const {
  if (Is4()) return b[12] == 169 && b[13] == 254;
  // The prefix covers two bits of the second byte: febf matches, fec0 does not.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool IP::IsUnspecified() const {
  // The mapped prefix contains 0xff bytes, so the all-zero test below would miss 0.0.0.0.
  if (Is4()) return b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0;
  for (uint8_t x : b)
    if (x) return false;
  return true;
}

std::string IP::String() const {
  char buf[64];
  if (Is4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return buf;
  }
  uint16_t w[8];
  for (int k = 0; k < 8; ++k) w[k] = uint16_t(b[size_t(2 * k)] << 8 | b[size_t(2 * k + 1)]);
  // The longest run of two or more zero words becomes "::".
  int best = -1, best_len = 0;
  for (int k = 0; k < 8;) {
    if (w[k] != 0) {
      ++k;
      continue;
    }
    int start = k;
    while (k < 8 && w[k] == 0) ++k;
    // The first of equally long runs wins: 2001:db8:0:0:1:0:0:1 prints as 2001:db8::1:0:0:1.
    if (k - start > best_len && k - start >= 2) {
      best = start;
      best_len = k - start;
    }
  }
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out += "::";
      k += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ":";
    std::snprintf(buf, sizeof buf, "%x", w[k]);
    out += buf;
  }
  return out;
}

}  // namespace orvane
