// Name lookup for the local-only check, through the system's resolver.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>

#include "host/service_client.h"

namespace orvane::host {

Result<std::vector<IP>> ResolveHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list); rc != 0)
    return Fail("resolve " + name + ": " + std::to_string(rc));
  std::vector<IP> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    IP ip;
    if (a->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      ip = IP::V4(b[0], b[1], b[2], b[3]);
    } else if (a->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      std::memcpy(ip.b.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(ip);
  }
  ::freeaddrinfo(list);
  if (out.empty()) return Fail("resolve " + name + ": no address");
  return out;
}

}  // namespace orvane::host
