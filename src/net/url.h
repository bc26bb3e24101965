// net/url.h: the addresses the clients dial, http, https, ws and wss.
//
// Pure: no resolver, no sockets. A host is a name, a dotted IPv4 address or an IPv6 address in
// square brackets (held without them); user info and zones are refused; a fragment is dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::net {

struct URL {
  std::string scheme;  // lower case: "http", "https", "ws" or "wss"
  std::string host;    // as written, IPv6 without brackets
  uint16_t port = 0;   // as written, else the scheme's (80 or 443)
  std::string target;  // path and query as written; "/" when the address has no path

  // https and wss.
  bool Secure() const;
  // WebSocket schemes.
  bool IsWS() const;
  // Whether host is an IPv6 address (the form that takes brackets).
  bool IsIPv6() const;
  // "host:port", IPv6 in brackets, the port always given: for messages and logs.
  std::string HostPort() const;
  // The Host header: HostPort without the scheme's default port.
  std::string HostHeader() const;
  // scheme://HostHeader()target.
  std::string String() const;
};

Result<URL> ParseURL(std::string_view text);

}  // namespace orvane::net
