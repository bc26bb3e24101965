#include "host/pairing.h"

#include <gtest/gtest.h>

#include <deque>

namespace orvane::host {
namespace {

using namespace std::chrono_literals;

// A pairing on a fake clock whose codes come from a list.
struct FakePairing : ::testing::Test {
  FakePairing() {
    pair.Now = [this] { return now; };
    pair.Draw = [this] {
      if (draws.empty()) return uint32_t(123456);
      uint32_t n = draws.front();
      draws.pop_front();
      return n;
    };
  }
  void Advance(std::chrono::microseconds d) { now += d; }

  Time now = Time(std::chrono::seconds(1700000000));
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

TEST_F(FakePairing, TheSameDeviceAskingAgainGetsAFreshCode) {
  draws = {111111, 222222};
  ASSERT_TRUE(pair.Start("K", "Laptop").has_value());
  auto again = pair.Start("K", "Laptop");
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

TEST_F(FakePairing, FailedPairingsDelayTheNextStartUntilASuccess) {
  // A guesser: one wrong code per pairing, then it drops the connection and asks again.
  auto fail_once = [&] {
    ASSERT_TRUE(pair.Start("X", "Guesser").has_value());
    ASSERT_TRUE(pair.Check("X", "000001").error().Is(kPairWrong));
    pair.Cancel("X");
  };
  struct Step {
    int failures;
    std::chrono::seconds delay;
  } steps[] = {{1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 32s}, {7, 60s}, {8, 60s}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.failures);
    fail_once();
    EXPECT_EQ(pair.Wait(), s.delay);
    auto early = pair.Start("Y", "Anyone");
    ASSERT_FALSE(early.has_value());
    EXPECT_TRUE(early.error().Is(kPairWait));
    Advance(s.delay);
    EXPECT_EQ(pair.Wait(), 0s);
  }
  // Asking again while the code runs, after a wrong try, counts as well.
  ASSERT_TRUE(pair.Start("X", "Guesser").has_value());
  ASSERT_TRUE(pair.Check("X", "000001").error().Is(kPairWrong));
  EXPECT_TRUE(pair.Start("X", "Guesser").error().Is(kPairWait));
  Advance(60s);

  // Pairings that end without a wrong code (a viewer that gave up) cost nothing; a success
  // clears the count.
  ASSERT_TRUE(pair.Start("Y", "Phone").has_value());
  pair.Cancel("Y");
  EXPECT_EQ(pair.Wait(), 0s);
  ASSERT_TRUE(pair.Start("Y", "Phone").has_value());
  ASSERT_TRUE(pair.Check("Y", "123456").has_value());
  fail_once();
  EXPECT_EQ(pair.Wait(), 1s);
}

}  // namespace
}  // namespace orvane::host
