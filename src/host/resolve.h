// host/resolve.h: the name lookup of the local-only check (ResolveHost, host/service_client.h)
// over the system's getaddrinfo, shared by the platform files that call it.
//
// Portable: it names no system header. The platform file includes its own (POSIX's or
// Winsock's, which name the list's fields alike), does its start-up, and instantiates
// LookUpAddresses with its types and constants.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace orvane::host {

struct AddressFamilies {
  int any;  // AF_UNSPEC
  int v4;
  int v6;
  int stream;
};

// The addresses name resolves to (IPv4 and IPv6, in the resolver's order); "resolve NAME: WHY"
// with why(code) when the lookup fails, "resolve NAME: no address" when it finds none.
template <class AddrInfo, class In4, class In6, class Why>
Result<std::vector<IP>> LookUpAddresses(const std::string& name, AddressFamilies af, Why why) {
  AddrInfo hints{};
  hints.ai_family = af.any;
  hints.ai_socktype = af.stream;
  AddrInfo* list = nullptr;
  // Unqualified: the system's functions, found through their argument types.
  if (int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list); rc != 0)
    return Fail("resolve " + name + ": " + why(rc));
  std::vector<IP> out;
  for (AddrInfo* a = list; a; a = a->ai_next) {
    IP ip;
    if (a->ai_family == af.v4) {
      const auto* sin = reinterpret_cast<const In4*>(a->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      ip = IP::V4(b[0], b[1], b[2], b[3]);
    } else if (a->ai_family == af.v6) {
      const auto* sin6 = reinterpret_cast<const In6*>(a->ai_addr);
      std::memcpy(ip.b.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(ip);
  }
  freeaddrinfo(list);
  if (out.empty()) return Fail("resolve " + name + ": no address");
  return out;
}

}  // namespace orvane::host
