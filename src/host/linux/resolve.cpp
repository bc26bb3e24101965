// Name lookup for the local-only check, through the system's resolver.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "host/resolve.h"
#include "host/service_client.h"

namespace orvane::host {

Result<std::vector<IP>> ResolveHost(const std::string& name) {
  return LookUpAddresses<addrinfo, sockaddr_in, sockaddr_in6>(
      name, {AF_UNSPEC, AF_INET, AF_INET6, SOCK_STREAM},
      [](int rc) { return std::string(gai_strerror(rc)); });
}

}  // namespace orvane::host
