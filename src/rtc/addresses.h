// rtc/addresses.h: the machine's own IPv4 addresses, from which the engines pick the ones that
// may become ICE candidates. Read from the one interface list of lan/netif.h.
#pragma once

#include <vector>

#include "base/ip.h"
#include "lan/netif.h"

namespace orvane::rtc {

// Every IPv4 address of every interface of ifaces that is up, loopback included, in interface
// order.
std::vector<IP> LocalIPv4(const std::vector<lan::Interface>& ifaces);
// The same for this machine's interfaces; none when they cannot be listed.
std::vector<IP> LocalIPv4();

}  // namespace orvane::rtc
