#include "host/pairing.h"

#include <gtest/gtest.h>

#include <deque>

#include "support/fake_clock.h"

namespace orvane::host {
namespace {

using namespace std::chrono_literals;

// A pairing on a fake clock whose codes come from a list.
struct FakePairing : ::testing::Test {
  FakePairing() {
    pair.Now = [this] { return clock.Wall(); };
    pair.Draw = [this] {
      if (draws.empty()) return uint32_t(123456);
      uint32_t n = draws.front();
      draws.pop_front();
      return n;
    };
  }
  void Advance(std::chrono::microseconds d) { clock.Advance(d); }
  // Ends a pairing of key from `from` after five wrong codes.
  void FailWithWrongCodes(const std::string& key, const std::string& from) {
    ASSERT_TRUE(pair.Start(key, "Guesser", from).has_value());
    for (int i = 0; i < kPairTries; ++i) ASSERT_FALSE(pair.Check(key, "000001").has_value());
  }

  testing::FakeClock clock;
  std::deque<uint32_t> draws;
  Pairing pair;
};

TEST_F(FakePairing, CodesKeepTheirLeadingZeros) {
  draws = {42, 999999, 0};
  for (const char* want : {"000042", "999999", "000000"}) {
    SCOPED_TRACE(want);
    auto code = pair.Start("K", "Laptop");
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, want);
    if (draws.empty()) break;
    EXPECT_TRUE(pair.Check("K", want).has_value());
  }
  // Compared as text: the number without its zeros is a wrong code.
  EXPECT_TRUE(pair.Check("K", "0").error().Is(kPairWrong));
  EXPECT_TRUE(pair.Check("K", "000000").has_value());
}

TEST_F(FakePairing, FourWrongCodesThenTheFifthEndsThePairing) {
  ASSERT_TRUE(pair.Start("K", "Laptop").has_value());
  for (int i = 0; i < 4; ++i) {
    auto r = pair.Check("K", "111111");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kPairWrong));
    EXPECT_EQ(r.error().message(), "wrong code");
  }
  auto fifth = pair.Check("K", "111111");
  ASSERT_FALSE(fifth.has_value());
  EXPECT_TRUE(fifth.error().Is(kPairTooMany));
  EXPECT_EQ(fifth.error().message(), "too many wrong codes, start again");
  // The right code no longer helps.
  auto sixth = pair.Check("K", "123456");
  ASSERT_FALSE(sixth.has_value());
  EXPECT_TRUE(sixth.error().Is(kPairNone));
  EXPECT_EQ(sixth.error().message(), "no pairing running for this device, start again");
  EXPECT_EQ(pair.Current().code, "");
}

TEST_F(FakePairing, OneDeviceAtATimeUntilTheCodeExpires) {
  ASSERT_TRUE(pair.Start("A", "Laptop").has_value());
  Advance(60s);
  auto busy = pair.Start("B", "Phone");
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().Is(kPairBusy));
  EXPECT_EQ(busy.error().message(), "another device is pairing right now, try again in a minute");
  // B's codes are not checked against A's pairing.
  EXPECT_TRUE(pair.Check("B", "123456").error().Is(kPairNone));

  auto running = pair.Current();
  EXPECT_EQ(running.code, "123456");
  EXPECT_EQ(running.name, "Laptop");
  EXPECT_EQ(running.left, 60s);

  Advance(60s);  // exactly 120 s: still running
  EXPECT_EQ(pair.Current().left, 0s);
  EXPECT_TRUE(pair.Start("B", "Phone").error().Is(kPairBusy));
  Advance(1s);
  EXPECT_EQ(pair.Current().code, "");
  draws = {654321};
  auto b = pair.Start("B", "Phone");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, "654321");
}

TEST_F(FakePairing, TheRightCodeAfter121SecondsIsTooLate) {
  ASSERT_TRUE(pair.Start("K", "Laptop").has_value());
  Advance(121s);
  auto r = pair.Check("K", "123456");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kPairNone));
}

TEST_F(FakePairing, TheSameDeviceAskingAgainEndsItsCodeAndWaits) {
  draws = {111111, 222222};
  ASSERT_TRUE(pair.Start("K", "Laptop", "10.0.0.7").has_value());
  // A fresh code on demand would let a device hold the one pairing slot for ever.
  auto again = pair.Start("K", "Laptop", "10.0.0.7");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kPairWait));
  EXPECT_EQ(pair.Wait("K", "10.0.0.7"), kPairFirstDelay);
  EXPECT_EQ(pair.Current().code, "");
  Advance(kPairFirstDelay);
  again = pair.Start("K", "Laptop", "10.0.0.7");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "222222");
  EXPECT_TRUE(pair.Check("K", "111111").error().Is(kPairWrong));
  EXPECT_TRUE(pair.Check("K", "222222").has_value());
}

TEST_F(FakePairing, CancelOnlyEndsThePairingOfThatDevice) {
  ASSERT_TRUE(pair.Start("A", "Laptop").has_value());
  pair.Cancel("B");  // a stale connection of another device
  EXPECT_EQ(pair.Current().name, "Laptop");
  pair.Cancel("A");
  EXPECT_EQ(pair.Current().code, "");

  ASSERT_TRUE(pair.Start("B", "Phone").has_value());
  pair.Cancel();  // admin cancel and ending all sessions: whatever runs
  EXPECT_EQ(pair.Current().code, "");
  EXPECT_TRUE(pair.Start("C", "Tablet").has_value());
}

TEST_F(FakePairing, EveryPairingEndedWithoutTheCodeCountsAsFailed) {
  struct Case {
    std::string why;
    std::function<void(const std::string& key)> end;
  } cases[] = {
      {"left", [&](const std::string& key) { pair.Cancel(key); }},
      {"expired", [&](const std::string&) { Advance(121s); }},
      {"cancelled", [&](const std::string&) { pair.Cancel(); }},
      {"asked again", [&](const std::string& key) { (void)pair.Start(key, "Guesser", ""); }},
      {"wrong codes",
       [&](const std::string& key) {
         for (int i = 0; i < kPairTries; ++i) (void)pair.Check(key, "000001");
       }},
  };
  int64_t count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string key = "key-" + c.why, from = "10.0.1." + std::to_string(count + 1);
    Time started = clock.Wall();
    ASSERT_TRUE(pair.Start(key, "Guesser", from).has_value());
    c.end(key);
    // The key waits wherever it asks from, the address whatever key it brings; others do not.
    // (An expired code's wait ran from its expiry, so it has passed by now.)
    auto wait = c.why == "expired" ? kPairFirstDelay - 1s : kPairFirstDelay;
    EXPECT_EQ(pair.Wait(key, "10.9.9.9"), wait);
    EXPECT_EQ(pair.Wait("fresh-key", from), wait);
    EXPECT_EQ(pair.Wait("owner", "10.0.0.2"), 0s);
    auto failed = pair.Failed();
    EXPECT_EQ(failed.count, ++count);
    ASSERT_FALSE(failed.recent.empty());
    EXPECT_EQ(failed.recent[0].why, c.why);
    EXPECT_EQ(failed.recent[0].key, key);
    EXPECT_EQ(failed.recent[0].from, from);
    EXPECT_EQ(failed.recent[0].name, "Guesser");
    EXPECT_EQ(failed.recent[0].tries, c.why == "wrong codes" ? kPairTries : 0);
    // An expired pairing failed when it expired, not when somebody noticed.
    EXPECT_EQ(failed.recent[0].at, c.why == "expired" ? started + kPairLifetime : clock.Wall());
    Advance(1s);
  }
  // The owner sees the newest ten.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pair.Start("k" + std::to_string(i), "Guesser", "").has_value());
    pair.Cancel();
  }
  auto failed = pair.Failed();
  EXPECT_EQ(failed.count, count + 10);
  ASSERT_EQ(failed.recent.size(), kPairRecent);
  EXPECT_EQ(failed.recent.front().key, "k9");
  EXPECT_EQ(failed.recent.back().key, "k0");
}

TEST_F(FakePairing, OneGuesserWaitsLongerAndLongerWhileOthersPairAtOnce) {
  // A guesser at one address, with a fresh key for each pairing and five wrong codes in each.
  struct Step {
    int failures;
    std::chrono::seconds delay;
  } steps[] = {{1, 5s},   {2, 10s},  {3, 20s},  {4, 40s},  {5, 80s},
               {6, 160s}, {7, 300s}, {8, 300s}, {9, 300s}, {10, 300s}};
  const std::string guesser = "10.0.0.66";
  for (const auto& s : steps) {
    SCOPED_TRACE(s.failures);
    std::string key = "G" + std::to_string(s.failures);
    FailWithWrongCodes(key, guesser);
    EXPECT_EQ(pair.Wait("G-next", guesser), s.delay);
    EXPECT_EQ(pair.Wait(key, "10.0.0.67"), 5s);  // the key itself, from elsewhere
    auto early = pair.Start("G-next", "Guesser", guesser);
    ASSERT_FALSE(early.has_value());
    EXPECT_TRUE(early.error().Is(kPairWait));
    // Another device never waits for the guesser's failures.
    EXPECT_EQ(pair.Wait("owner", "10.0.0.2"), 0s);
    Advance(s.delay);
    EXPECT_EQ(pair.Wait("G-next", guesser), 0s);
  }
  ASSERT_TRUE(pair.Start("owner", "Phone", "10.0.0.2").has_value());
  ASSERT_TRUE(pair.Check("owner", "123456").has_value());

  // A success at the guesser's address clears that address's count: one failure, five seconds.
  ASSERT_TRUE(pair.Start("A", "Laptop", guesser).has_value());
  ASSERT_TRUE(pair.Check("A", "123456").has_value());
  auto leave = [&](const std::string& key) {
    ASSERT_TRUE(pair.Start(key, "Guesser", guesser).has_value());
    pair.Cancel(key);
  };
  leave("B");
  EXPECT_EQ(pair.Wait("C", guesser), 5s);
  // And a count an hour past its wait is forgotten.
  for (int i = 0; i < 3; ++i) {
    Advance(pair.Wait("C", guesser));
    leave("C" + std::to_string(i));
  }
  EXPECT_EQ(pair.Wait("C", guesser), 40s);
  Advance(40s + kPairForget + 1s);
  leave("D");
  EXPECT_EQ(pair.Wait("E", guesser), 5s);
}

TEST_F(FakePairing, GuessersAtManyAddressesGetAtMost325CodesAnHour) {
  // Every pairing from a new address and key, each spending all five codes, as fast as the
  // host allows, for two hours.
  const Time begin = clock.Wall();
  int64_t first_hour = 0, second_hour = 0;
  for (int i = 0; clock.Wall() < begin + 2h; ++i) {
    std::string id = std::to_string(i);
    auto wait = pair.Wait("key" + id, "addr" + id);
    if (wait > 0s) {
      Advance(wait);
      continue;
    }
    ASSERT_TRUE(pair.Start("key" + id, "Guesser", "addr" + id).has_value());
    for (int k = 0; k < kPairTries; ++k) {
      (void)pair.Check("key" + id, "000001");
      (clock.Wall() < begin + 1h ? first_hour : second_hour) += 1;
    }
  }
  EXPECT_LE(first_hour, kPairBurst + 300);
  EXPECT_LE(second_hour, 300 + kPairTries);
  EXPECT_GE(second_hour, 300 - kPairTries);  // the limit is the rate it says, not less
}

}  // namespace
}  // namespace orvane::host
