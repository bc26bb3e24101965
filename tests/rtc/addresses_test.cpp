#include "rtc/addresses.h"

#include <gtest/gtest.h>

namespace orvane::rtc {
namespace {

// The ICE address rule over one interface list: IPv4 of interfaces that are up, loopback and
// public ones too (the engine's own filter judges them), in list order.
TEST(LocalIPv4, IPv4OfInterfacesThatAreUp) {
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

TEST(LocalIPv4, ThisMachineHasLoopback) {
  bool loopback = false;
  for (const auto& ip : LocalIPv4()) {
    EXPECT_TRUE(ip.Is4()) << ip.String();
    loopback = loopback || ip.IsLoopback();
  }
  EXPECT_TRUE(loopback) << "the test's network namespace has lo up";
}

}  // namespace
}  // namespace orvane::rtc
