#include "rtc/addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace orvane::rtc {

std::vector<IP> LocalIPv4() {
  std::vector<IP> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP)) continue;
    const auto* b =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr);
    out.push_back(IP::V4(b[0], b[1], b[2], b[3]));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace orvane::rtc
