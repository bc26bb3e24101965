/*
 * Derives broadcast and hardware addresses from interface lists and converts hardware addresses to
 * and from text. The forms without arguments fetch the machine's list and pass it to the forms
 * that take one, turning a failed listing into an empty result. The functions change no shared
 * state, so no order of calls matters.
 */
#include "lan/address.h"

#include "base/format.h"

namespace orvane::lan {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hexadecimal digits at s[i], s[i+1]; -1 when they are not.
int HexPair(std::string_view s, size_t i) {
  // The caller must make sure that i + 1 is inside s.
  int hi = Hex(s[i]), lo = Hex(s[i + 1]);
  return (hi < 0 || lo < 0) ? -1 : hi << 4 | lo;
}

bool UsableLength(size_t n) { return n == 6 || n == 8 || n == 20; }

}  // namespace

std::vector<IP> broadcasts(const std::vector<Interface>& ifaces) {
  std::vector<IP> out;
  for (const auto& iface : ifaces) {
    for (const auto& a : iface.addrs) {
      if (!a.ip.Is4() || !a.ip.IsPrivate() || a.mask.size() < 4) continue;
      auto b = a.ip.To4();
      // Counting from the end lets a 16-byte mask serve an IPv4-mapped address as well as a 4-byte
      // one.
      const uint8_t* m = a.mask.data() + a.mask.size() - 4;
      out.push_back(IP::V4(uint8_t(b[0] | ~m[0]), uint8_t(b[1] | ~m[1]), uint8_t(b[2] | ~m[2]),
                           uint8_t(b[3] | ~m[3])));
    }
  }
  return out;
}

std::vector<IP> broadcasts() {
  auto ifaces = Interfaces();
  return ifaces ? broadcasts(*ifaces) : std::vector<IP>{};
}

std::string lanMAC(const std::vector<Interface>& ifaces) {
  static const IP kHome = IP::V4(192, 168, 0, 0);
  for (const auto& iface : ifaces) {
    // The length test keeps interfaces with no hardware address, or a longer one, from being
    // chosen.
    if (!iface.up || iface.hw.size() != 6) continue;
    for (const auto& a : iface.addrs) {
      if (a.ip.Is4() && a.ip.In(kHome, 16)) return FormatMAC(iface.hw);
    }
  }
  return "";
}

std::string lanMAC() {
  auto ifaces = Interfaces();
  return ifaces ? lanMAC(*ifaces) : "";
}

std::string FormatMAC(const std::vector<uint8_t>& hw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < hw.size(); ++i) {
    if (i) out += ':';
    out += kDigits[hw[i] >> 4];
    out += kDigits[hw[i] & 15];
  }
  return out;
}

Result<std::vector<uint8_t>> ParseMAC(std::string_view s) {
  auto bad = [&] { return Errorf("address %s: invalid MAC address", s); };
  std::vector<uint8_t> out;
  // Fourteen characters is the shortest accepted form, six bytes in dotted groups; the check also
  // makes reading s[2] and s[4] below valid.
  if (s.size() < 14) return bad();
  if (s[2] == ':' || s[2] == '-') {
    // xx:xx:xx:xx:xx:xx or xx-xx-xx-xx-xx-xx
    if ((s.size() + 1) % 3 != 0) return bad();
    // 17 characters give 18 / 3 = 6 bytes.
    size_t n = (s.size() + 1) / 3;
    if (!UsableLength(n)) return bad();
    for (size_t i = 0; i < n; ++i) {
      size_t at = 3 * i;
      // Separators must all equal the first, so mixing ":" and "-" fails.
      if (i + 1 < n && s[at + 2] != s[2]) return bad();
      int v = HexPair(s, at);
      if (v < 0) return bad();
      out.push_back(uint8_t(v));
    }
    return out;
  }
  if (s[4] == '.') {
    // xxxx.xxxx.xxxx
    if ((s.size() + 1) % 5 != 0) return bad();
    // Each group of four digits holds two bytes: 14 characters give 2 * 15 / 5 = 6.
    size_t n = 2 * (s.size() + 1) / 5;
    if (!UsableLength(n)) return bad();
    for (size_t i = 0; i < n / 2; ++i) {
      size_t at = 5 * i;
      if (i + 1 < n / 2 && s[at + 4] != '.') return bad();
      int hi = HexPair(s, at), lo = HexPair(s, at + 2);
      if (hi < 0 || lo < 0) return bad();
      out.push_back(uint8_t(hi));
      out.push_back(uint8_t(lo));
    }
    return out;
  }
  return bad();
}

}  // namespace orvane::lan
