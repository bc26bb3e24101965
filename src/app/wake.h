// app/wake.h: Wake-on-LAN.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace orvane::app {

inline constexpr uint16_t kWakePorts[] = {9, 7};

// Six bytes 0xFF, then the 6-byte MAC address 16 times.
std::array<uint8_t, 102> magicPacket(const std::array<uint8_t, 6>& mac);

// Sends the magic packet for mac (pairs of hex digits in either case joined by ":" or "-", or
// the dotted form) to ports 9 and 7 of every directed broadcast address and of
// 255.255.255.255. A text that is no hardware address answers the parse error; one that parses
// but is not 6 bytes long sends nothing and answers an error saying so. Send failures are
// ignored.
Result<> Wake(std::string_view mac);

}  // namespace orvane::app
