// lan/netif.h: the machine's network interfaces, as the system lists them.
//
// Implemented per platform (lan/linux/netif.cpp: getifaddrs; lan/win/netif.cpp:
// GetAdaptersAddresses). The procedures built on it (directed broadcasts, the MAC for waking)
// are portable code in lan/address.h, so that they can be checked against tables of interfaces.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace orvane::lan {

struct InterfaceAddr {
  IP ip;
  // The network mask as the system gives it: 4 bytes for an IPv4 address, 16 for IPv6.
  std::vector<uint8_t> mask;
};

struct Interface {
  std::string name;
  bool up = false;
  std::vector<uint8_t> hw;  // hardware address; empty when the interface has none
  std::vector<InterfaceAddr> addrs;
};

// The interfaces in system order, each with its addresses in the order the system gives them.
Result<std::vector<Interface>> Interfaces();

// The local IPv4 address the system would send from to reach host:port (an IPv4 literal or a
// name, looked up by the system's resolver, which blocks): the routing table's choice, asked
// through a datagram socket that is connected but sends nothing. An error when no route leads
// there.
Result<IP> SourceToward(const std::string& host, uint16_t port);

}  // namespace orvane::lan
