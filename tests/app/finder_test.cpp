// The viewer's finder (address preference, expiry, what it accepts) and the wake packet.
#include "app/finder.h"

#include <gtest/gtest.h>

#include "app/wake.h"
#include "support/fake_clock.h"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// The finder tests feed JSON answers straight into finder::handle, with a sender address and in
// one test a hand-driven clock, so neither a socket nor real waiting is involved. Answer builds
// the datagram text, and list() and the onNew callback then show what the finder kept. The wake
// tests check the packet bytes and the error texts.
std::string Answer(const std::string& id, int port = 27800) {
  return R"({"ID":")" + id + R"(","Name":"Den","Port":)" + std::to_string(port) +
         R"(,"Fingerprint":"ff","Mons":2,"Mode":"local","MAC":"0a:1b:2c:3d:4e:5f"})";
}

// The ranking read off the cases is 192.168.x.x, then 10.x and 172.16.x as equals, then fd00::,
// then loopback, then text that is no address. A tie gives false, so the fresh address replaces
// the stored one. An IPv4-mapped IPv6 address ranks as the IPv4 address inside it.
TEST(Better, KeepsTheStoredAddressOnlyWhenItRanksHigher) {
  struct Case {
    const char *stored, *fresh;
    bool keep;
  } cases[] = {
      {"192.168.1.20", "10.0.0.5", true},       {"10.0.0.5", "172.16.0.9", false},
      {"10.0.0.5", "192.168.1.20", false},      {"192.168.1.20", "192.168.2.1", false},
      {"10.0.0.5", "127.0.0.1", true},          {"127.0.0.1", "10.0.0.5", false},
      {"fd00::1", "127.0.0.1", true},           {"::1", "fd00::1", false},
      {"127.0.0.1", "not an address", true},    {"", "127.0.0.1", false},
      {"::ffff:192.168.1.2", "10.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " vs " + c.fresh);
    EXPECT_EQ(better(c.stored, c.fresh), c.keep);
  }
}

TEST(Finder, KeepsTheBetterAddressForSixSecondsAndExpiresAfterTwelve) {
  FakeClock clock;
  std::vector<Seen> told;
  finder f([&](const Seen& s) { told.push_back(s); }, clock);
  // The lambda returns by value, so the address is a copy that outlives the list it came from.
  auto addr = [&] { return f.list().at(0).Addr; };

  ASSERT_TRUE(f.handle(Answer("h"), IP::V4(192, 168, 1, 20)));
  clock.Advance(3s);
  ASSERT_TRUE(f.handle(Answer("h"), IP::V4(10, 0, 0, 5)));
  EXPECT_EQ(addr(), "192.168.1.20");
  clock.Advance(5s);  // the stored entry is from 3 s ago (renewed), still better
  ASSERT_TRUE(f.handle(Answer("h"), IP::V4(10, 0, 0, 5)));
  EXPECT_EQ(addr(), "192.168.1.20");
  // The clock now stands at 14 s and the entry was last renewed at 8 s. An age of exactly 6 s no
  // longer protects the better address.
  clock.Advance(6s);  // 6 s after the last datagram the new address wins
  ASSERT_TRUE(f.handle(Answer("h"), IP::V4(10, 0, 0, 5)));
  EXPECT_EQ(addr(), "10.0.0.5");
  clock.Advance(1s);
  ASSERT_TRUE(f.handle(Answer("h"), IP::V4(172, 16, 0, 9)));  // a tie: the new one wins
  EXPECT_EQ(addr(), "172.16.0.9");

  // onNew hears every accepted datagram, with the address that was stored.
  ASSERT_EQ(told.size(), 5u);
  EXPECT_EQ(told[1].Addr, "192.168.1.20");
  EXPECT_EQ(told[4].Addr, "172.16.0.9");
  const Seen& s = told[4];
  EXPECT_EQ(s.ID, "h");
  EXPECT_EQ(s.Name, "Den");
  EXPECT_EQ(s.Port, 27800);
  EXPECT_EQ(s.Fingerprint, "ff");
  EXPECT_EQ(s.Mons, 2);
  EXPECT_EQ(s.Mode, "local");
  EXPECT_EQ(s.MAC, "0a:1b:2c:3d:4e:5f");
  EXPECT_EQ(s.At, clock.Wall());

  // An age of exactly 12 s is still listed; one millisecond more drops the entry.
  clock.Advance(12s);
  EXPECT_EQ(f.list().size(), 1u);
  clock.Advance(1ms);
  EXPECT_TRUE(f.list().empty());
}

TEST(Finder, AcceptsOnlyAnswersFromTheLANWithAnIDAndAPort) {
  struct Case {
    std::string data;
    const char* from;
    bool accepted;
  } cases[] = {
      {Answer("a"), "192.168.1.2", true},
      {Answer("b"), "127.0.0.1", true},
      {Answer("c"), "10.9.9.9", true},
      {Answer("d"), "8.8.8.8", false},
      {Answer("e"), "100.64.1.1", false},
      {Answer("f", 0), "192.168.1.2", false},
      {Answer("g", 70000), "192.168.1.2", false},
      {Answer(""), "192.168.1.2", false},
      {R"({"Q":"who"})", "192.168.1.2", false},
      {"garbage", "192.168.1.2", false},
      {"[1]", "192.168.1.2", false},
      {R"({"ID":"h","Port":"27800"})", "192.168.1.2", false},
      {R"({"ID":"i","Port":1,"Name":")" + std::string(finder::kMaxDatagram, 'x') + R"("})",
       "192.168.1.2", false},
  };
  // The accepted cases carry different IDs, so the calls and the list entries must both equal
  // want, here 3. A repeated ID would add a call but no entry.
  int calls = 0;
  finder f([&](const Seen&) { ++calls; });
  int want = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 40) + " from " + c.from);
    EXPECT_EQ(f.handle(c.data, *IP::Parse(c.from)), c.accepted);
    want += c.accepted;
  }
  EXPECT_EQ(calls, want);
  EXPECT_EQ(f.list().size(), size_t(want));
}

// The callback runs inside handle and calls list() on the same finder. It must therefore run
// without the lock that list() takes, and after the entry is stored, or the size seen would be 0.
TEST(Finder, OnNewMayListWithoutDeadlock) {
  size_t seen_inside = 0;
  finder* self = nullptr;
  finder f([&](const Seen&) { seen_inside = self->list().size(); });
  self = &f;
  ASSERT_TRUE(f.handle(Answer("a"), IP::V4(192, 168, 1, 2)));
  EXPECT_EQ(seen_inside, 1u);
}

TEST(Wake, MagicPacketIsSixFFsThenTheMACSixteenTimes) {
  auto p = magicPacket({0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f});
  // 6 bytes of 0xff and 16 copies of 6 bytes make 102.
  ASSERT_EQ(p.size(), 102u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0xff);
  for (size_t i = 6; i < 102; ++i)
    EXPECT_EQ(p[i], (std::array<uint8_t, 6>{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f})[(i - 6) % 6]);
}

// The two texts fail at different steps: three bytes do not parse as a MAC at all, while eight
// bytes parse but have the wrong length for a wake packet.
TEST(Wake, RefusesTextThatIsNotASixByteMAC) {
  auto bad = Wake("0a:1b:2c");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "address 0a:1b:2c: invalid MAC address");
  auto eui64 = Wake("02:00:5e:10:00:00:00:01");
  ASSERT_FALSE(eui64);
  EXPECT_EQ(eui64.error().message(), "wake: not a 6-byte MAC address: 02:00:5e:10:00:00:00:01");
}

}  // namespace
}  // namespace orvane::app
