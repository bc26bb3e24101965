/*
 * Walks the addresses the system reports for its interfaces and returns, in that order, those that
 * carry a netmask and pass IsLANAddress.
 */
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "config/config.h"

namespace orvane::config {

std::vector<IP> lanIPs() {
  std::vector<IP> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !it->ifa_netmask) continue;
    IP ip;
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      ip = IP::V4(b[0], b[1], b[2], b[3]);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
      std::memcpy(ip.b.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    if (IsLANAddress(ip)) out.push_back(ip);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace orvane::config
