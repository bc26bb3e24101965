#include "rtc/addresses.h"

namespace orvane::rtc {

std::vector<IP> LocalIPv4(const std::vector<lan::Interface>& ifaces) {
  std::vector<IP> out;
  for (const auto& iface : ifaces) {
    if (!iface.up) continue;
    // An IPv6 interface address in IPv4-mapped form would count here too; systems do not
    // assign those, so this is the IPv4 list the system gives.
    for (const auto& a : iface.addrs) {
      if (a.ip.Is4()) out.push_back(a.ip);
    }
  }
  return out;
}

std::vector<IP> LocalIPv4() {
  auto ifaces = lan::Interfaces();
  return ifaces ? LocalIPv4(*ifaces) : std::vector<IP>{};
}

}  // namespace orvane::rtc
