/*
 * Lists the machine's interfaces and finds the local address used toward a host. Interfaces folds
 * the system's flat list of entries into one record per name, gathering the hardware address and
 * the IP addresses as they turn up. SourceToward resolves a host and tries its addresses in turn
 * until one yields a local address. Both free the system's list before returning their result, and
 * neither keeps state between calls.
 */
#include "lan/netif.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace orvane::lan {
namespace {

// getifaddrs gives one entry per address (and one AF_PACKET entry with the hardware address),
// grouped by family; interfaces keep the order of their first entry, which is index order.
Interface& Entry(std::vector<Interface>& out, const char* name) {
  // The returned reference holds only until the next call, since adding an interface may move the
  // vector's elements.
  for (auto& i : out)
    if (i.name == name) return i;
  out.push_back(Interface{name});
  return out.back();
}

}  // namespace

Result<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Errorf("list interfaces: %s", std::strerror(errno));
  std::vector<Interface> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    Interface& iface = Entry(out, it->ifa_name);
    iface.up = (it->ifa_flags & IFF_UP) != 0;
    // An entry without an address still registers its interface and up flag.
    if (!it->ifa_addr) continue;
    switch (it->ifa_addr->sa_family) {
      case AF_PACKET: {
        auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
        // sll_addr holds 8 bytes, so a longer hardware address, such as a 20-byte InfiniBand one,
        // is left empty rather than read past the field.
        size_t n = ll->sll_halen <= sizeof ll->sll_addr ? ll->sll_halen : 0;
        iface.hw.assign(ll->sll_addr, ll->sll_addr + n);
        break;
      }
      case AF_INET: {
        InterfaceAddr a;
        // sin_addr is in network byte order, so its bytes in memory are already in the order they
        // are written.
        const auto* b = reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr);
        a.ip = IP::V4(b[0], b[1], b[2], b[3]);
        // Without a netmask the mask stays empty, and broadcasts skips the address.
        if (it->ifa_netmask) {
          const auto* m = reinterpret_cast<const uint8_t*>(
              &reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr);
          a.mask.assign(m, m + 4);
        }
        iface.addrs.push_back(std::move(a));
        break;
      }
      case AF_INET6: {
        InterfaceAddr a;
        std::memcpy(a.ip.b.data(), &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
        if (it->ifa_netmask) {
          const auto* m = reinterpret_cast<const uint8_t*>(
              &reinterpret_cast<sockaddr_in6*>(it->ifa_netmask)->sin6_addr);
          a.mask.assign(m, m + 16);
        }
        iface.addrs.push_back(std::move(a));
        break;
      }
      default:
        break;
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace orvane::lan

namespace orvane::lan {

Result<IP> SourceToward(const std::string& host, uint16_t port) {
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what allows the results to be used with the AF_INET socket
  // below.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
    return Errorf("look up %s: %s", host, ::gai_strerror(rc));
  // This error stands only if the loop has no address to try; otherwise the last attempt decides
  // the result.
  Result<IP> out = Errorf("no route to %s", host);
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      out = Errorf("socket: %s", std::strerror(errno));
      // Leaves the loop instead of returning, so that the address list is still freed.
      break;
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      const auto* b = reinterpret_cast<const uint8_t*>(&local.sin_addr);
      out = IP::V4(b[0], b[1], b[2], b[3]);
    } else {
      // The message is built before close, which could change errno.
      out = Errorf("route to %s: %s", host, std::strerror(errno));
    }
    ::close(fd);
    if (out) break;
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace orvane::lan
