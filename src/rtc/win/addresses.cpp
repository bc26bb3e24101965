/*
 * Collects the IPv4 unicast addresses of the adapters that are up, loopback not left out, by
 * walking the linked list that Windows writes into a byte buffer.
 */
#include "rtc/addresses.h"

// winsock2.h must come before the others, and iphlpapi.h after ws2tcpip.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

namespace orvane::rtc {

std::vector<IP> LocalIPv4() {
  std::vector<IP> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // A buffer that is too small makes the call store the needed size in size, so the next round
  // grows to it. The adapters can change in between, hence more than one retry.
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(
        AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa->sa_family != AF_INET) continue;
      // sin_addr is in network byte order, so b[0] is the first number: 192 for 192.168.1.5.
      const auto* b =
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
      out.push_back(IP::V4(b[0], b[1], b[2], b[3]));
    }
  }
  return out;
}

}  // namespace orvane::rtc
