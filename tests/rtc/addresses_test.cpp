/*
 * Checks how local addresses are chosen for ICE. LocalIPv4 lists the IPv4 addresses of interfaces
 * that are up, IceServerHost takes host and port out of a STUN or TURN address, and TowardServers
 * narrows the allowed addresses to those that lead to such servers.
 */
#include "rtc/addresses.h"

#include <gtest/gtest.h>

namespace orvane::rtc {
namespace {

// The ICE address rule over one interface list: IPv4 of interfaces that are up, loopback and
// public ones too (the engine's own filter judges them), in list order.
TEST(LocalIPv4, IPv4OfInterfacesThatAreUp) {
  // The mask is mask_bytes bytes of 0xff. The link-local entry below gets an empty one and is
  // still expected, so the mask has no say in the choice.
  auto addr = [](const char* ip, size_t mask_bytes) {
    return lan::InterfaceAddr{*IP::Parse(ip), std::vector<uint8_t>(mask_bytes, 0xff)};
  };
  std::vector<lan::Interface> ifaces = {
      {"lo", true, {}, {addr("127.0.0.1", 4), addr("::1", 16)}},
      {"eth0", true, {2, 0, 0, 0, 0, 1}, {addr("fd00::20", 16), addr("192.168.1.20", 4)}},
      {"wlan0", false, {}, {addr("10.1.2.3", 4)}},
      {"eth1", true, {}, {addr("203.0.113.7", 4), addr("169.254.3.4", 0)}},
      {"none", true, {}, {}},
  };
  std::vector<std::string> got;
  for (const auto& ip : LocalIPv4(ifaces)) got.push_back(ip.String());
  EXPECT_EQ(got,
            (std::vector<std::string>{"127.0.0.1", "192.168.1.20", "203.0.113.7", "169.254.3.4"}));
}

// Runs on the real interfaces, so it can count only on loopback and on the address family.
TEST(LocalIPv4, ThisMachineHasLoopback) {
  bool loopback = false;
  for (const auto& ip : LocalIPv4()) {
    EXPECT_TRUE(ip.Is4()) << ip.String();
    loopback = loopback || ip.IsLoopback();
  }
  EXPECT_TRUE(loopback) << "the test's network namespace has lo up";
}

TEST(IceServerHost, HostAndPortOfStunAndTurnAddresses) {
  using HP = std::optional<std::pair<std::string, uint16_t>>;
  // Without a port the result is 3478. A port above 65535 or one that is not a number gives
  // nothing, as do a bracketed IPv6 host, an empty host and a scheme other than the STUN and TURN
  // ones.
  struct Case {
    std::string url;
    HP want;
  } cases[] = {
      {"turn:203.0.113.1:3479?transport=udp", HP{{"203.0.113.1", 3479}}},
      {"turns:relay.example.org:443?transport=tcp", HP{{"relay.example.org", 443}}},
      {"stun:stun.example.org", HP{{"stun.example.org", 3478}}},
      {"stun:192.0.2.7:19302", HP{{"192.0.2.7", 19302}}},
      {"turn:[2001:db8::1]:3478", std::nullopt},
      {"https://203.0.113.1:3478", std::nullopt},
      {"turn:203.0.113.1:70000", std::nullopt},
      {"turn:203.0.113.1:x", std::nullopt},
      {"turn:", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IceServerHost(c.url), c.want);
  }
}

// Candidates come from the addresses that lead to the ICE servers; where that choice finds
// nothing of the allowed ones, every allowed address stays.
TEST(TowardServers, KeepsTheAddressesThatLeadToTheServers) {
  auto ips = [](std::vector<std::string> texts) {
    std::vector<IP> out;
    for (const auto& t : texts) out.push_back(*IP::Parse(t));
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::string> allowed, sources, want;
  } cases[] = {
      {"a second interface leads nowhere",
       {"203.0.113.140", "10.77.0.5"},
       {"203.0.113.140"},
       {"203.0.113.140"}},
      {"two servers, two ways out",
       {"192.168.1.20", "10.0.0.5", "172.17.0.1"},
       {"10.0.0.5", "192.168.1.20", "10.0.0.5"},
       {"192.168.1.20", "10.0.0.5"}},
      {"no server", {"192.168.1.20", "10.0.0.5"}, {}, {"192.168.1.20", "10.0.0.5"}},
      {"the way out is not allowed (loopback)", {"192.168.1.20"}, {"127.0.0.1"}, {"192.168.1.20"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TowardServers(ips(c.allowed), ips(c.sources)), ips(c.want));
  }
}

}  // namespace
}  // namespace orvane::rtc
