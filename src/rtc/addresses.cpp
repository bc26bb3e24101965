#include "rtc/addresses.h"

#include <algorithm>
#include <charconv>

namespace orvane::rtc {

std::vector<IP> LocalIPv4(const std::vector<lan::Interface>& ifaces) {
  std::vector<IP> out;
  for (const auto& iface : ifaces) {
    if (!iface.up) continue;
    // An IPv6 interface address in IPv4-mapped form would count here too; systems do not
    // assign those, so this is the IPv4 list the system gives.
    for (const auto& a : iface.addrs) {
      if (a.ip.Is4()) out.push_back(a.ip);
    }
  }
  return out;
}

std::vector<IP> LocalIPv4() {
  auto ifaces = lan::Interfaces();
  return ifaces ? LocalIPv4(*ifaces) : std::vector<IP>{};
}

std::optional<std::pair<std::string, uint16_t>> IceServerHost(const std::string& url) {
  std::string_view rest = url;
  bool known = false;
  for (std::string_view scheme : {"stun:", "stuns:", "turn:", "turns:"}) {
    if (rest.substr(0, scheme.size()) == scheme) {
      rest.remove_prefix(scheme.size());
      known = true;
      break;
    }
  }
  if (!known) return std::nullopt;
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty() || rest.front() == '[') return std::nullopt;
  uint16_t port = 3478;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    std::string_view digits = rest.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535)
      return std::nullopt;
    port = uint16_t(value);
    rest = rest.substr(0, colon);
  }
  if (rest.empty()) return std::nullopt;
  return std::pair{std::string(rest), port};
}

std::vector<IP> TowardServers(const std::vector<IP>& allowed, const std::vector<IP>& sources) {
  std::vector<IP> out;
  for (const IP& ip : allowed) {
    if (std::find(sources.begin(), sources.end(), ip) != sources.end()) out.push_back(ip);
  }
  return out.empty() ? allowed : out;
}

}  // namespace orvane::rtc
