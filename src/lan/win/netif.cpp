/*
 * Lists the machine's adapters and finds the local address used toward a host, through the Windows
 * networking calls. Interfaces fetches the whole adapter list into one buffer, then copies names,
 * state and addresses out of it, building each mask from a prefix length. SourceToward starts
 * Winsock on first use, resolves the host and tries its addresses in turn until one yields a local
 * address.
 */
#include "lan/netif.h"

// winsock2.h must come before iphlpapi.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <mutex>
#include <string>

#include "base/format.h"

namespace orvane::lan {
namespace {

// The mask of a prefix length, 4 bytes for IPv4 and 16 for IPv6.
std::vector<uint8_t> Mask(unsigned bits, size_t bytes) {
  std::vector<uint8_t> m(bytes, 0);
  for (size_t i = 0; i < bytes && bits > 0; ++i) {
    unsigned take = bits >= 8 ? 8 : bits;
    // The shift leaves the top take bits set in the low byte. For 20 bits the first two bytes are
    // 0xff, then 0xff00 >> 4 = 0xff0 is cut to 0xf0.
    m[i] = uint8_t(0xff00 >> take);
    bits -= take;
  }
  return m;
}

}  // namespace

Result<std::vector<Interface>> Interfaces() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call stores the size it needs in size, and the next round allocates that much.
  // The list may grow between calls, hence more than one retry, but the count is bounded.
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return Errorf("list interfaces: error %d", int(rc));
  std::vector<Interface> out;
  // The entries and what they point to live inside buf, so it must stay unchanged until the loop
  // ends.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    Interface iface;
    iface.name = a->AdapterName ? a->AdapterName : "";
    iface.up = a->OperStatus == IfOperStatusUp;
    // A length of 0 leaves hw empty.
    iface.hw.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      InterfaceAddr addr;
      if (sa->sa_family == AF_INET) {
        const auto* b =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        addr.ip = IP::V4(b[0], b[1], b[2], b[3]);
        addr.mask = Mask(u->OnLinkPrefixLength, 4);
      } else if (sa->sa_family == AF_INET6) {
        std::memcpy(addr.ip.b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        addr.mask = Mask(u->OnLinkPrefixLength, 16);
      } else {
        continue;
      }
      iface.addrs.push_back(std::move(addr));
    }
    out.push_back(std::move(iface));
  }
  return out;
}

}  // namespace orvane::lan

namespace orvane::lan {

Result<IP> SourceToward(const std::string& host, uint16_t port) {
  static std::once_flag once;
  static int started = 0;
  // Concurrent first callers wait here until startup has finished. The code is kept in started, so
  // a failed startup is reported to later callers as well and is not tried again.
  std::call_once(once, [] {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (started != 0) return Errorf("winsock: error %d", started);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
    return Errorf("look up %s: error %d", host, rc);
  // This error stands only if the loop has no address to try; otherwise the last attempt decides
  // the result.
  Result<IP> out = Errorf("no route to %s", host);
  for (addrinfo* a = found; a; a = a->ai_next) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) {
      out = Errorf("socket: error %d", WSAGetLastError());
      break;
    }
    sockaddr_in local{};
    int len = sizeof local;
    if (connect(s, a->ai_addr, int(a->ai_addrlen)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      const auto* b = reinterpret_cast<const uint8_t*>(&local.sin_addr);
      out = IP::V4(b[0], b[1], b[2], b[3]);
    } else {
      // The error code is read before closesocket, which could replace it.
      out = Errorf("route to %s: error %d", host, WSAGetLastError());
    }
    closesocket(s);
    if (out) break;
  }
  freeaddrinfo(found);
  return out;
}

}  // namespace orvane::lan
