// Name lookup for the local-only check, through the system's resolver.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <string>

#include "host/resolve.h"
#include "host/service_client.h"

namespace orvane::host {

Result<std::vector<IP>> ResolveHost(const std::string& name) {
  // Winsock counts its users; this one stays for the process's life.
  static std::once_flag once;
  static int started = 0;
  std::call_once(once, [] {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (started != 0) return Fail("resolve " + name + ": winsock: error " + std::to_string(started));
  return LookUpAddresses<addrinfo, sockaddr_in, sockaddr_in6>(
      name, {AF_UNSPEC, AF_INET, AF_INET6, SOCK_STREAM}, [](int rc) { return std::to_string(rc); });
}

}  // namespace orvane::host
