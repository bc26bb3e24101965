// The computer list: the merge of LAN sightings, account computers and remembered hosts, the
// certificate warning, the order, and what remembering a sighting keeps.
#include "app/computers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvane::app {
namespace {

// Address, port and mode are the same for each sighting, so the tests can tell computers apart
// only by id, name, fingerprint and MAC.
Seen Sighting(std::string id, std::string name, std::string fp, std::string mac = "") {
  Seen s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Fingerprint = std::move(fp);
  s.Addr = "192.168.1.5";
  s.Port = 27800;
  s.Mons = 2;
  s.Mode = "local";
  s.MAC = std::move(mac);
  s.At = Now();
  return s;
}

// The address and the time last seen keep their defaults; the MAC decides whether an offline entry
// can be woken.
Known Remembered(std::string id, std::string name, std::string fp, std::string mac = "") {
  Known k;
  k.id = std::move(id);
  k.name = std::move(name);
  k.fingerprint = std::move(fp);
  k.mac = std::move(mac);
  return k;
}

std::vector<std::string> Ids(const std::vector<Computer>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

TEST(Computers, MergesTheAccountIntoLANEntriesByFingerprint) {
  persisted p;
  std::vector<Seen> lan = {Sighting("h1", "den-pc", "fp1")};
  // a1 shares fp1 with the LAN sighting h1, so the two become one entry with the LAN's id and
  // place but the account's name. a2 and a3 match nothing on the LAN and get ids with the prefix
  // acct:, as internet when online and offline when not.
  std::vector<acctComputer> acct = {{"a1", "Den (account)", "fp1", "remote", true, Now()},
                                    {"a2", "Office", "fp2", "remote", true, Now()},
                                    {"a3", "Cabin", "fp3", "local", false, Now()}};
  auto list = BuildComputers(p, lan, acct, "");
  ASSERT_EQ(list.size(), 3u);
  const Computer& office = list[1];
  EXPECT_THAT(Ids(list), ::testing::ElementsAre("h1", "acct:a2", "acct:a3"));
  EXPECT_EQ(list[0].name, "Den (account)");
  EXPECT_TRUE(list[0].mine);
  EXPECT_EQ(list[0].where, "lan");
  EXPECT_EQ(office.where, "internet");
  EXPECT_TRUE(office.mine);
  EXPECT_EQ(office.account_id, "a2");
  EXPECT_EQ(list[2].where, "offline");
  EXPECT_FALSE(list[2].online);
}

TEST(Computers, AChangedCertificateWarnsAndKeepsTheOldEntryOfflineAfterIt) {
  persisted p;
  p.known["h1"] = Remembered("h1", "Den", "old-fp", "0a:0b:0c:0d:0e:0f");
  // The id matches the remembered host but the fingerprint does not, so the two are not merged and
  // the list holds h1 twice.
  auto list = BuildComputers(p, {Sighting("h1", "Den", "new-fp")}, {}, "");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].warning, std::string(kCertChanged));
  EXPECT_TRUE(list[0].online);
  EXPECT_EQ(list[1].id, "h1");
  EXPECT_EQ(list[1].fingerprint, "old-fp");
  EXPECT_EQ(list[1].where, "offline");
  // The remembered MAC stays with the old entry, and the warning belongs to the new one alone.
  EXPECT_TRUE(list[1].can_wake);
  EXPECT_EQ(list[1].warning, "");

  // The same fingerprint: one entry, no warning.
  p.known["h1"].fingerprint = "new-fp";
  list = BuildComputers(p, {Sighting("h1", "Den", "new-fp")}, {}, "");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].warning, "");
}

TEST(Computers, SortsThisPCLastThenOnlineFirstThenByNameIgnoringCase) {
  persisted p;
  p.known["k1"] = Remembered("k1", "attic", "fk1", "0a:0b:0c:0d:0e:0f");
  p.known["k2"] = Remembered("k2", "Basement", "fk2");
  p.known["self"] = Remembered("self", "AAA this pc", "fself");
  std::vector<Seen> lan = {Sighting("l1", "zed", "f1"), Sighting("l2", "Bravo", "f2"),
                           Sighting("l3", "alpha", "f3")};
  auto list = BuildComputers(p, lan, {}, "self");
  // Online come alpha, Bravo, zed, then offline attic, Basement. Sorting by bytes would put Bravo
  // before alpha and Basement before attic, as capitals come first. The self entry is last
  // although its name would sort first.
  EXPECT_THAT(Ids(list), ::testing::ElementsAre("l3", "l2", "l1", "k1", "k2", "self"));
  EXPECT_TRUE(list.back().this_pc);
  EXPECT_FALSE(list[3].this_pc);
  // Of the two offline computers only k1 was remembered with a MAC.
  EXPECT_TRUE(list[3].can_wake);
  EXPECT_FALSE(list[4].can_wake);

  // This PC online on the LAN still goes after offline computers.
  list = BuildComputers(p, {Sighting("self", "AAA this pc", "fself")}, {}, "self");
  EXPECT_THAT(Ids(list), ::testing::ElementsAre("k1", "k2", "self"));
  EXPECT_TRUE(list.back().online);

  // Without a host on this PC nothing is "this".
  for (const auto& c : BuildComputers(p, lan, {}, "")) EXPECT_FALSE(c.this_pc) << c.id;
}

TEST(Computers, EveryKeyIsWritten) {
  Computer c;
  c.id = "h1";
  auto j = EncodeComputer(c);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The match is exact in content and order. The encoder has to keep the order of insertion,
  // because a plain nlohmann json object would give its keys back sorted. The account_id field of
  // Computer is not among them.
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "name", "online", "where", "this", "paused",
                                           "mons", "mode", "can_wake", "mine", "warning",
                                           "fingerprint", "last_seen"));
  // A time that was never set is written as the first instant of year 1, not left out or null.
  EXPECT_EQ(j["last_seen"], "0001-01-01T00:00:00Z");
}

TEST(Remember, KeepsTheFirstFingerprintAndTheOldMAC) {
  Time t1 = Now();
  persisted p;
  // The first sighting of an unknown id pins its fingerprint and takes the time passed in as
  // last_seen.
  Remember(p, Sighting("h1", "Den", "fp1", "0a:0b:0c:0d:0e:0f"), t1);
  ASSERT_EQ(p.known.count("h1"), 1u);
  EXPECT_EQ(p.known["h1"].fingerprint, "fp1");
  EXPECT_EQ(p.known["h1"].last_seen, t1);

  // The rows run in order on the same record. The first differs in fingerprint, so neither its
  // name nor its MAC may be taken over; the second therefore still starts from the old MAC. With a
  // matching fingerprint the name follows the sighting, while the MAC changes only when a new one
  // is given.
  struct Case {
    const char* name;
    Seen seen;
    std::string want_fp, want_mac, want_name;
  } cases[] = {
      {"new fingerprint changes nothing", Sighting("h1", "Imposter", "fp2", "aa:aa:aa:aa:aa:aa"),
       "fp1", "0a:0b:0c:0d:0e:0f", "Den"},
      {"no MAC keeps the old one", Sighting("h1", "Den 2", "fp1"), "fp1", "0a:0b:0c:0d:0e:0f",
       "Den 2"},
      {"a new MAC replaces it", Sighting("h1", "Den 3", "fp1", "11:22:33:44:55:66"), "fp1",
       "11:22:33:44:55:66", "Den 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Remember(p, c.seen, Now());
    EXPECT_EQ(p.known["h1"].fingerprint, c.want_fp);
    EXPECT_EQ(p.known["h1"].mac, c.want_mac);
    EXPECT_EQ(p.known["h1"].name, c.want_name);
  }
}

}  // namespace
}  // namespace orvane::app
