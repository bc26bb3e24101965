// lan/address.h: the LAN address procedures that hosts and viewers share.
//
// Pure functions over an interface list (tested with tables), and forms that read the
// machine's interfaces. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "lan/netif.h"

namespace orvane::lan {

// The directed broadcast address (address OR NOT mask, over the last four mask bytes) of every
// private IPv4 address (also in IPv4-mapped form) of every interface, in interface order;
// duplicates are kept, other addresses skipped.
std::vector<IP> broadcasts(const std::vector<Interface>& ifaces);
// The same for this machine's interfaces; none when they cannot be listed.
std::vector<IP> broadcasts();

// The hardware address of the first interface that is up, has a 6-byte hardware address and an
// IPv4 address in 192.168.0.0/16, formatted by FormatMAC; empty when there is none.
std::string lanMAC(const std::vector<Interface>& ifaces);
std::string lanMAC();

// Lower-case hexadecimal pairs joined by ":" (0a:1b:2c:3d:4e:5f).
std::string FormatMAC(const std::vector<uint8_t>& hw);

// Parses a hardware address: pairs of hexadecimal digits (either case) joined by ":" or by "-",
// or groups of four joined by "." (0a1b.2c3d.4e5f); 6, 8 or 20 bytes long, like IEEE 802
// MAC-48, EUI-64 and 20-byte InfiniBand addresses.
Result<std::vector<uint8_t>> ParseMAC(std::string_view text);

}  // namespace orvane::lan
