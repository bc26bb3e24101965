// The discovery datagram and the LAN address procedures over tables of interfaces.
#include <gtest/gtest.h>

#include "lan/address.h"
#include "lan/netif.h"
#include "proto/lan_peer.h"
#include "support/matchers.h"
#include "support/private_net.h"

namespace orvane {
namespace {

using lan::Interface;
using lan::InterfaceAddr;

// Only for literals known to parse, since the result is dereferenced unchecked.
IP V4(const char* s) { return *IP::Parse(s); }
// Network-order bytes of an IPv4 mask: 20 bits give 255.255.240.0. Zero is handled apart because
// shifting a 32-bit value by 32 is undefined.
std::vector<uint8_t> Mask4(int bits) {
  uint32_t m = bits ? ~uint32_t(0) << (32 - bits) : 0;
  return {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)};
}
// Sets bits from the top of each byte downwards: 116 bits give fourteen bytes of 0xFF, then 0xF0,
// then 0.
std::vector<uint8_t> Mask16(int bits) {
  std::vector<uint8_t> m(16, 0);
  for (int i = 0; i < bits; ++i) m[size_t(i / 8)] |= uint8_t(0x80 >> (i % 8));
  return m;
}
std::vector<std::string> Strings(const std::vector<IP>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.String());
  return out;
}

TEST(LANPeer, WritesFieldNamesAndLeavesOutEmptyValues) {
  proto::LANPeer p;
  // Empty strings, zeros, false and an unset time are all left out, so a default peer is an empty
  // object.
  EXPECT_EQ(proto::Encode(p), "{}");
  p.Q = "who";
  EXPECT_EQ(proto::Encode(p), R"({"Q":"who"})");

  // Q stays empty here and is therefore missing from the JSON below, while every other field is
  // set and appears.
  proto::LANPeer full{"",
                      "0123456789abcdef",
                      "Den PC",
                      "192.168.1.20",
                      27800,
                      "ab12",
                      2,
                      true,
                      "local",
                      "0a:1b:2c:3d:4e:5f",
                      *ParseTime("2024-03-01T18:05:09.25Z")};
  EXPECT_EQ(proto::Encode(full),
            R"({"ID":"0123456789abcdef","Name":"Den PC","Addr":"192.168.1.20","Port":27800,)"
            R"("Fingerprint":"ab12","Mons":2,"Paused":true,"Mode":"local",)"
            R"("MAC":"0a:1b:2c:3d:4e:5f","Seen":"2024-03-01T18:05:09.25Z"})");
  // Decoding restores the whole struct, including the fields that were left out and the fraction
  // of a second in Seen.
  auto back = proto::DecodeLANPeer(proto::Encode(full));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, full);
}

TEST(LANPeer, ReadsKeysInAnyCaseAndDropsBadDatagrams) {
  // Key case does not matter, 1.0 passes as a whole number, and an unknown key is ignored whatever
  // its value.
  auto p = proto::DecodeLANPeer(R"({"id":"h1","NAME":"x","port":80,"mons":1.0,"extra":[1]})");
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->ID, "h1");
  EXPECT_EQ(p->Name, "x");
  EXPECT_EQ(p->Port, 80);
  EXPECT_EQ(p->Mons, 1);

  // Refused are input that is not a complete JSON object, values of the wrong type, fractions, and
  // numbers out of range, such as a port above 65535 or a negative count. One bad field rejects
  // the whole datagram, even when ID is good.
  for (const char* bad :
       {"", "not json", "[1,2]", "\"ID\"", "42", "null", R"({"ID":"a")", R"({"ID":7})",
        R"({"ID":"a","Port":"80"})", R"({"ID":"a","Port":8.5})", R"({"ID":"a","Port":70000})",
        R"({"ID":"a","Port":-1})", R"({"ID":"a","Port":1e40})", R"({"ID":"a","Mons":-2})",
        R"({"ID":"a","Mons":100000})", R"({"ID":"a","Paused":"yes"})",
        R"({"ID":"a","Seen":"yesterday"})", R"({"ID":"a","MAC":{}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(proto::DecodeLANPeer(bad));
  }
}

TEST(LANAddress, DirectedBroadcastsOfPrivateIPv4Addresses) {
  std::vector<Interface> ifaces = {
      {"lo",
       true,
       {0, 0, 0, 0, 0, 0},
       {{V4("127.0.0.1"), Mask4(8)}, {*IP::Parse("::1"), Mask16(128)}}},
      {"eth0",
       true,
       {2, 0, 0, 0, 0, 1},
       {{V4("192.168.1.20"), Mask4(24)},
        {*IP::Parse("fe80::1"), Mask16(64)},
        {V4("8.8.8.8"), Mask4(24)},
        {V4("169.254.3.4"), Mask4(16)}}},
      // The IPv4-mapped form with a 16-byte mask: the last four bytes count.
      {"eth1", false, {}, {{*IP::Parse("::ffff:10.1.2.3"), Mask16(96 + 20)}}},
      {"wg0", true, {}, {{V4("172.20.0.9"), Mask4(32)}, {V4("192.168.1.21"), Mask4(24)}}},
      {"odd", true, {}, {{V4("192.168.5.5"), {}}}},  // no mask: skipped
  };
  EXPECT_EQ(
      Strings(lan::broadcasts(ifaces)),
      (std::vector<std::string>{"192.168.1.255", "10.1.15.255", "172.20.0.9", "192.168.1.255"}));
  EXPECT_TRUE(lan::broadcasts({}).empty());
}

TEST(LANAddress, MACOfTheFirstHomeNetworkInterface) {
  std::vector<uint8_t> a = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}, b = {2, 0, 0, 0, 0, 0xbb};
  struct Case {
    const char* name;
    std::vector<Interface> ifaces;
    std::string want;
  } cases[] = {
      {"none", {}, ""},
      {"only 10.x", {{"eth0", true, a, {{V4("10.0.0.5"), Mask4(8)}}}}, ""},
      {"home network", {{"eth0", true, a, {{V4("192.168.1.5"), Mask4(24)}}}}, "0a:1b:2c:3d:4e:5f"},
      {"down is skipped",
       {{"eth0", false, a, {{V4("192.168.1.5"), Mask4(24)}}},
        {"eth1", true, b, {{V4("192.168.2.5"), Mask4(24)}}}},
       "02:00:00:00:00:bb"},
      {"not 6 bytes is skipped",
       {{"ib0", true, std::vector<uint8_t>(20, 1), {{V4("192.168.1.5"), Mask4(24)}}},
        {"eth1", true, b, {{V4("192.168.2.5"), Mask4(24)}}}},
       "02:00:00:00:00:bb"},
      {"first in system order",
       {{"eth0", true, a, {{V4("10.0.0.5"), Mask4(8)}, {V4("192.168.9.1"), Mask4(24)}}},
        {"eth1", true, b, {{V4("192.168.2.5"), Mask4(24)}}}},
       "0a:1b:2c:3d:4e:5f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lan::lanMAC(c.ifaces), c.want);
  }
}

TEST(LANAddress, ParsesMACsInTheUsualForms) {
  const std::vector<uint8_t> want = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  // Either letter case is read, with colons, hyphens or dotted groups of four digits. FormatMAC
  // writes back one form, lower case with colons.
  for (const char* text : {"0a:1b:2c:3d:4e:5f", "0A:1B:2C:3D:4E:5F", "0a-1b-2c-3d-4e-5f",
                           "0A-1b-2C-3d-4E-5f", "0a1b.2c3d.4e5f"}) {
    SCOPED_TRACE(text);
    auto got = lan::ParseMAC(text);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, want);
    EXPECT_EQ(lan::FormatMAC(*got), "0a:1b:2c:3d:4e:5f");
  }
  // Eight-byte addresses parse as well, so a caller that needs six bytes has to check the size.
  auto eui64 = lan::ParseMAC("02:00:5e:10:00:00:00:01");
  ASSERT_TRUE(eui64);
  EXPECT_EQ(eui64->size(), 8u);

  // Separators may not be mixed, left out or trailing. "a:1b:2c:3d:4e:5f0" is as long as a valid
  // address, so checking the length alone would let it through.
  for (const char* bad : {"", "0a:1b:2c:3d:4e", "0a:1b:2c:3d:4e:5g", "0a:1b-2c:3d:4e:5f",
                          "0a1b2c3d4e5f", "0a:1b:2c:3d:4e:5f:", "0a:1b:2c:3d:4e:5f:6a",
                          "a:1b:2c:3d:4e:5f0", "0a1b.2c3d.4e5", "zz:zz:zz:zz:zz:zz"}) {
    SCOPED_TRACE(bad);
    auto got = lan::ParseMAC(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), std::string("address ") + bad + ": invalid MAC address");
  }
}

// The routing table's choice, in the test's own network namespace (loopback only, no default
// route): loopback is reached from loopback, by address and by name, and an address that no
// route covers is an error that names it.
TEST(LANSource, TheRoutesChoiceOfLocalAddress) {
  // Has to come first: on a machine with a default route the last address below would get a source
  // instead of an error.
  ASSERT_TRUE(testing::RequirePrivateNetwork());
  for (const char* host : {"127.0.0.1", "127.0.0.9", "localhost"}) {
    SCOPED_TRACE(host);
    auto from = lan::SourceToward(host, 3478);
    ASSERT_THAT(from, IsOk());
    EXPECT_EQ(from->String(), "127.0.0.1");
  }
  auto nowhere = lan::SourceToward("198.51.100.7", 3478);
  ASSERT_FALSE(nowhere.has_value());
  // Looks for the address alone, so the rest of the message may change.
  EXPECT_NE(nowhere.error().message().find("198.51.100.7"), std::string::npos)
      << nowhere.error().message();
}

}  // namespace
}  // namespace orvane
