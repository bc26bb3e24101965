// rtc/addresses.h: the machine's own IPv4 addresses, from which the engines pick the ones that
// may become ICE candidates. Read from the one interface list of lan/netif.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ip.h"
#include "lan/netif.h"

namespace orvane::rtc {

// Every IPv4 address of every interface of ifaces that is up, loopback included, in interface
// order.
std::vector<IP> LocalIPv4(const std::vector<lan::Interface>& ifaces);
// The same for this machine's interfaces; none when they cannot be listed.
std::vector<IP> LocalIPv4();

// The host and port of a STUN or TURN address ("turn:203.0.113.1:3478?transport=udp",
// "stun:stun.example.org"; 3478 when it names none). None for other schemes and for IPv6
// literals: candidates are gathered on IPv4 only.
std::optional<std::pair<std::string, uint16_t>> IceServerHost(const std::string& url);

// The addresses to gather candidates on, out of allowed: those the system sends from toward the
// ICE servers (sources), where any of them is among allowed. An interface without a route to
// the servers leads nowhere a relayed viewer could come from, and its candidates harm: a relay
// server that cannot reach an offered address drops the viewer's allocation when it tries to.
// Without sources (no servers, or no route known) allowed is kept whole.
std::vector<IP> TowardServers(const std::vector<IP>& allowed, const std::vector<IP>& sources);

}  // namespace orvane::rtc
