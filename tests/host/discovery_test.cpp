// The host's LAN list, the receiver's rules for datagrams, the announcement and lanIPStrings.
#include "host/discovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/format.h"

#include "support/fake_clock.h"

namespace orvane::host {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Fixes the port and leaves Paused and Seen at their defaults, so a test varies just what the list
// keys, sorts and limits by.
proto::LANPeer Peer(const std::string& id, const std::string& name, const std::string& addr) {
  proto::LANPeer p;
  p.ID = id;
  p.Name = name;
  p.Addr = addr;
  p.Port = 27800;
  return p;
}

// Keeps the list's order, so comparing the result checks the sorting as well as the membership.
std::vector<std::string> IDs(const std::vector<proto::LANPeer>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.ID);
  return out;
}

// Stores b and a at 0 s and c at 5 s, so that the two groups expire at different times.
TEST(LANList, ExpiresAfterFifteenSecondsAndSortsByName) {
  FakeClock clock;
  lanList lan(clock);
  lan.store(Peer("b", "beta", "192.168.1.2"));
  lan.store(Peer("a", "Zed", "192.168.1.3"));
  clock.Advance(5s);
  lan.store(Peer("c", "alpha", "10.0.0.4"));
  // Byte order: upper case before lower case.
  EXPECT_EQ(IDs(lan.list()), (std::vector<std::string>{"a", "c", "b"}));
  // Index 1 is c, stored at the clock's present reading. Peer sets no Seen, so the list must have
  // stamped it.
  EXPECT_EQ(lan.list()[1].Seen, clock.Wall());

  clock.Advance(10s);  // a and b were heard exactly 15 s ago: still there
  EXPECT_EQ(IDs(lan.list()), (std::vector<std::string>{"a", "c", "b"}));
  // a and b are now 15.001 s old and go, while c is only 10.001 s old.
  clock.Advance(1ms);
  EXPECT_EQ(IDs(lan.list()), (std::vector<std::string>{"c"}));
  // This brings c to 15.001 s as well.
  clock.Advance(5s);
  EXPECT_TRUE(lan.list().empty());
  EXPECT_EQ(lan.JSON().dump(), "[]");
}

// The second store comes at 10 s and the list is read at 20 s. Without the renewal the entry would
// be past its 15 s; with it, the entry is 10 s old.
TEST(LANList, ANewAnnouncementReplacesTheOldOneAndRenewsIt) {
  FakeClock clock;
  lanList lan(clock);
  lan.store(Peer("h", "Den", "192.168.1.2"));
  clock.Advance(10s);
  auto again = Peer("h", "Den PC", "10.0.0.2");
  again.Paused = true;
  lan.store(again);
  clock.Advance(10s);
  auto list = lan.list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "Den PC");
  EXPECT_EQ(list[0].Addr, "10.0.0.2");
  EXPECT_TRUE(list[0].Paused);
  // Seen holds the time of the second store, 10 s after the start, not the time of this call.
  EXPECT_EQ(lan.JSON().dump(),
            R"([{"ID":"h","Name":"Den PC","Addr":"10.0.0.2","Port":27800,"Paused":true,)"
            R"("Seen":"2024-03-01T18:00:10Z"}])");
}

// From many senders (one ID each, as real hosts are), the list stops at its bound.
TEST(LANList, AFloodOfIDsIsBoundedAndMakesRoomAsEntriesExpire) {
  FakeClock clock;
  lanList lan(clock);
  auto sender = [](size_t i) { return Format("10.0.%d.%d", int(i / 250), int(i % 250 + 1)); };
  for (size_t i = 0; i < lanList::kMaxEntries + 50; ++i) {
    lan.store(Peer("id" + std::to_string(i), "n", sender(i)));
  }
  EXPECT_EQ(lan.list().size(), lanList::kMaxEntries);
  lan.store(Peer("id0", "renewed", sender(0)));  // known IDs are still updated
  // The other entries are all named "n", so "renewed" comes last.
  EXPECT_EQ(lan.list().back().Name, "renewed");  // sorted by name
  // 16 s is past the lifetime of every entry, the renewed one included, so the full list has room
  // again.
  clock.Advance(16s);
  lan.store(Peer("late", "n", "192.168.1.9"));
  EXPECT_EQ(IDs(lan.list()), (std::vector<std::string>{"late"}));
}

// One sender refreshing made-up IDs holds only a few, so a real host is still listed; and no
// sender can move a live host's entry to its own address.
TEST(LANList, ASenderHoldsFewIDsAndCannotTakeALiveOnesEntry) {
  FakeClock clock;
  lanList lan(clock);
  // Rounds are 3 s apart, well under 15 s, so refreshed entries stay alive throughout. In each
  // round the real host announces itself after the flood, and the twin tries to take the ID while
  // that host is still live.
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 1024; ++i) lan.store(Peer(Format("fake%d", i), "x", "192.168.1.66"));
    lan.store(Peer("real", "Den", "192.168.1.2"));
    lan.store(Peer("real", "Evil twin", "192.168.1.66"));
    clock.Advance(3s);
  }
  auto list = lan.list();
  // The flooding address keeps its full share, and the extra one is the real host.
  EXPECT_EQ(list.size(), lanList::kMaxPerSender + 1);
  auto real = std::find_if(list.begin(), list.end(), [](auto& p) { return p.ID == "real"; });
  ASSERT_NE(real, list.end());
  EXPECT_EQ(real->Addr, "192.168.1.2");
  EXPECT_EQ(real->Name, "Den");

  // Once the real host's address has gone quiet, the ID may move (a new DHCP lease).
  clock.Advance(lanList::kQuiet + 1s);
  // The real host last spoke 3 s before the loop ended, so its old address has now been silent for
  // kQuiet + 4 s.
  lan.store(Peer("real", "Den", "192.168.1.3"));
  list = lan.list();
  real = std::find_if(list.begin(), list.end(), [](auto& p) { return p.ID == "real"; });
  ASSERT_NE(real, list.end());
  EXPECT_EQ(real->Addr, "192.168.1.3");
  // The fake sender's IDs expire, and with them its share.
  clock.Advance(16s);
  lan.store(Peer("fresh", "x", "192.168.1.66"));
  EXPECT_EQ(IDs(lan.list()), (std::vector<std::string>{"fresh"}));
}

TEST(HostDatagram, DropsWhatDoesNotComeFromTheLANOrDoesNotDecode) {
  const std::string ok = R"({"ID":"h2","Name":"Den","Port":27800,"Addr":"8.8.8.8"})";
  struct Case {
    std::string data;
    const char* from;
    HostDatagram::Kind want;
  } cases[] = {
      {ok, "192.168.1.20", HostDatagram::kAnnouncement},
      {ok, "10.0.0.5", HostDatagram::kAnnouncement},
      {ok, "172.31.255.1", HostDatagram::kAnnouncement},
      {ok, "127.0.0.1", HostDatagram::kDrop},
      {ok, "8.8.8.8", HostDatagram::kDrop},
      {ok, "100.64.0.1", HostDatagram::kDrop},
      {ok, "169.254.1.1", HostDatagram::kDrop},
      {ok, "172.32.0.1", HostDatagram::kDrop},
      {R"({"Q":"who"})", "192.168.1.30", HostDatagram::kQuery},
      {R"({"q":"who","ID":"x"})", "192.168.1.30", HostDatagram::kQuery},
      {R"({"Q":"who"})", "127.0.0.1", HostDatagram::kDrop},
      {R"({"Q":"WHO"})", "192.168.1.30", HostDatagram::kDrop},
      {R"({"Q":"what","ID":"x"})", "192.168.1.30", HostDatagram::kAnnouncement},
      {R"({"Name":"no id","Port":1})", "192.168.1.30", HostDatagram::kDrop},
      {"not json", "192.168.1.30", HostDatagram::kDrop},
      {R"(["ID","x"])", "192.168.1.30", HostDatagram::kDrop},
      {R"({"ID":"x","Port":123456789})", "192.168.1.30", HostDatagram::kDrop},
      {R"({"ID":"x","Name":")" + std::string(1024, 'n') + R"("})", "192.168.1.30",
       HostDatagram::kDrop},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters so the oversized row does not flood a failure message.
    SCOPED_TRACE(c.data.substr(0, 60) + " from " + c.from);
    auto got = classify(c.data, *IP::Parse(c.from));
    EXPECT_EQ(got.kind, c.want);
    if (got.kind == HostDatagram::kAnnouncement) {
      EXPECT_EQ(got.peer.Addr, c.from);
    }
  }
  // Exactly 1024 bytes is still a datagram.
  std::string head = R"({"ID":"edge","Name":")", tail = R"("})";
  // The head is 21 bytes and the tail 2, so 1001 letters fill the datagram to exactly 1024.
  std::string edge = head + std::string(kHostMaxDatagram - head.size() - tail.size(), 'n') + tail;
  ASSERT_EQ(edge.size(), kHostMaxDatagram);
  EXPECT_EQ(classify(edge, IP::V4(192, 168, 1, 2)).kind, HostDatagram::kAnnouncement);
}

// Compares whole encoded strings, which pins the order of the keys too. The first case has an
// empty MAC and is not paused, so neither key may appear; the second sets both.
TEST(Announcement, CarriesTheHostAndLeavesOutEmptyValues) {
  config::Config cfg;
  cfg.HostID = "0123456789abcdef";
  cfg.Name = "Den PC";
  cfg.Port = 27800;
  cfg.Mode = "local";
  auto p = announcement(cfg, "ff00", 2, "");
  EXPECT_EQ(proto::Encode(p),
            R"({"ID":"0123456789abcdef","Name":"Den PC","Port":27800,"Fingerprint":"ff00",)"
            R"("Mons":2,"Mode":"local"})");
  cfg.Paused = true;
  EXPECT_EQ(proto::Encode(announcement(cfg, "ff00", 1, "0a:1b:2c:3d:4e:5f")),
            R"({"ID":"0123456789abcdef","Name":"Den PC","Port":27800,"Fingerprint":"ff00",)"
            R"("Mons":1,"Paused":true,"Mode":"local","MAC":"0a:1b:2c:3d:4e:5f"})");
}

TEST(LANIPStrings, HomeNetworkAddressesFirstThenSystemOrder) {
  std::vector<IP> ips = {IP::V4(10, 0, 0, 5), IP::V4(192, 168, 2, 7), IP::V4(172, 16, 0, 1),
                         IP::V4(192, 168, 1, 20)};
  EXPECT_EQ(lanIPStrings(ips),
            (std::vector<std::string>{"192.168.2.7", "192.168.1.20", "10.0.0.5", "172.16.0.1"}));
  EXPECT_TRUE(lanIPStrings(std::vector<IP>{}).empty());
}

}  // namespace
}  // namespace orvane::host
