// base/ip.h: IP addresses as values, parsed without the platform's resolver.
//
// An IPv4 address is held in its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so "1.2.3.4" and
// "::ffff:1.2.3.4" are the same address and both count as IPv4.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

struct IP {
  std::array<uint8_t, 16> b{};

  // Dotted IPv4 ("192.168.0.1", no leading zeros) or IPv6 ("fe80::1", "::ffff:1.2.3.4").
  // A zone ("fe80::1%eth0") or brackets are not addresses; ParseHost strips them.
  static std::optional<IP> Parse(std::string_view text);
  // Like Parse, but also accepts "[::1]" and a zone suffix, as peer addresses arrive.
  static std::optional<IP> ParseHost(std::string_view text);
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  bool Is4() const;
  // The 4 bytes of an IPv4 address.
  std::array<uint8_t, 4> To4() const { return {b[12], b[13], b[14], b[15]}; }

  bool IsLoopback() const;          // 127.0.0.0/8, ::1
  bool IsPrivate() const;           // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;  // 169.254/16, fe80::/10
  bool IsUnspecified() const;       // 0.0.0.0, ::
  // Inside prefix/bits; an IPv4 prefix matches only IPv4 addresses and the other way round.
  bool In(const IP& prefix, int bits) const;

  // Dotted form for IPv4, the shortest RFC 5952 form for IPv6.
  std::string String() const;

  bool operator==(const IP&) const = default;
};

}  // namespace orvane
