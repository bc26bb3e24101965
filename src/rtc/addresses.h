// rtc/addresses.h: the machine's own IPv4 addresses, from which the engines pick the ones that
// may become ICE candidates. One implementation per platform (linux/, win/).
#pragma once

#include <vector>

#include "base/ip.h"

namespace orvane::rtc {

// Every IPv4 address of every interface that is up, loopback included, in interface order.
std::vector<IP> LocalIPv4();

}  // namespace orvane::rtc
