/*
 * Checks the gamepad path from a JSON state message to the report a bus holds for a slot.
 * DecodeState parses the message, ToReport turns it into button bits, triggers and sticks, and
 * onPad takes a message all the way to a bus, giving back an error text at most once per
 * ErrorOnce. Fake keeps its reports in memory for the tests to look at, while NoPads refuses its
 * updates. Slots run from 1 to 4, and 0 means no slot.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pad/bus.h"
#include "pad/slots.h"
#include "pad/state.h"

namespace orvane::pad {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

TEST(ToReport, Arithmetic) {
  struct Case {
    std::string message;
    Report want;
  };
  auto rep = [](uint16_t buttons, uint8_t lt, uint8_t rt, int16_t lx, int16_t ly, int16_t rx,
                int16_t ry) { return Report{buttons, lt, rt, lx, ly, rx, ry}; };
  // Triggers scale by 255 and round, so 0.5 gives 127.5 and then 128. Sticks scale by 32767 above
  // zero and by 32768 below it and drop the fraction; the y axes change sign first, so ly -0.5
  // becomes 16383.5 and ends as 16383. A trigger's button bit counts as a full pull only where the
  // analogue value is zero or absent.
  std::vector<Case> cases = {
      {R"({"b":1})", rep(0x1000, 0, 0, 0, 0, 0, 0)},
      {R"({"b":64})", rep(0, 255, 0, 0, 0, 0, 0)},  // trigger as a button only
      {R"({"b":64,"lt":0.5})", rep(0, 128, 0, 0, 0, 0, 0)},
      {R"({"b":128,"rt":0})", rep(0, 0, 255, 0, 0, 0, 0)},
      {R"({"lt":0.002})", rep(0, 1, 0, 0, 0, 0, 0)},  // 0.51 rounds to 1
      {R"({"lt":-1,"rt":7})", rep(0, 0, 255, 0, 0, 0, 0)},
      {R"({"lx":1})", rep(0, 0, 0, 32767, 0, 0, 0)},
      {R"({"lx":-1})", rep(0, 0, 0, -32768, 0, 0, 0)},
      {R"({"ly":1})", rep(0, 0, 0, 0, -32768, 0, 0)},  // pulled down
      {R"({"ly":0.5})", rep(0, 0, 0, 0, -16384, 0, 0)},
      {R"({"ly":-0.5})", rep(0, 0, 0, 0, 16383, 0, 0)},
      {R"({"rx":3,"ry":-9})", rep(0, 0, 0, 0, 0, 32767, 32767)},  // clamped
      {R"({"RX":-0.25,"Ry":0.25})", rep(0, 0, 0, 0, 0, -8192, -8192)},
      // Every button: bits 0-16 map, 6 and 7 become the triggers, 17-31 are ignored.
      {R"({"b":4294967295})", rep(0xF7FF, 255, 255, 0, 0, 0, 0)},
      {R"({"b":4096})", rep(0x0001, 0, 0, 0, 0, 0, 0)},   // D-pad up
      {R"({"b":65536})", rep(0x0400, 0, 0, 0, 0, 0, 0)},  // guide
      {R"({"b":768})", rep(0x0030, 0, 0, 0, 0, 0, 0)},    // back and start
      {R"({"b":3072})", rep(0x00C0, 0, 0, 0, 0, 0, 0)},   // stick presses
      {R"({"b":48})", rep(0x0300, 0, 0, 0, 0, 0, 0)},     // shoulders
      {R"({"b":57344})", rep(0x000E, 0, 0, 0, 0, 0, 0)},  // down, left, right
      {R"({"b":14})", rep(0xE000, 0, 0, 0, 0, 0, 0)},     // B, X, Y
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto s = DecodeState(c.message);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(ToReport(*s), c.want);
  }
  // Two bytes of buttons, two of triggers and four 16-bit axes make 2 + 2 + 8 = 12, so the struct
  // has no padding.
  static_assert(sizeof(Report) == 12);
}

TEST(DecodeState, DropsWhatDoesNotFit) {
  // 4294967296 is 2^32, one more than a 32-bit button mask can hold. The last text would be valid
  // JSON, so its length is what gets it refused.
  for (const std::string& bad :
       std::vector<std::string>{R"({"b":-1})", R"({"b":4294967296})", R"({"b":1.5})",
                                R"({"b":"1"})", R"({"lx":"left"})", R"({"lt":true})", "[1]", "1",
                                "null", "{", "{\"b\":1} 2", std::string(5000, ' ') + "{}"}) {
    SCOPED_TRACE(bad.substr(0, 40));
    EXPECT_FALSE(DecodeState(bad).has_value());
  }
  // Keys match in any case, 2.0 passes as a whole number, and null leaves the axis at zero.
  auto s = DecodeState(R"({"B":2.0,"zz":{"a":[]},"lx":null})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->B, 2u);
  EXPECT_EQ(s->LX, 0);
}

TEST(FakeBus, PlugsOnFirstReportAndKeepsTheLastAfterUnplug) {
  Fake bus;
  Report a{0x1000}, b{0x2000};
  ASSERT_TRUE(bus.Update(2, a));
  EXPECT_THAT(bus.Plugged(), ElementsAre(Pair(2, true)));
  ASSERT_TRUE(bus.Update(2, b));
  EXPECT_THAT(bus.Last(), ElementsAre(Pair(2, b)));
  bus.Unplug(2);
  bus.Unplug(3);  // nothing there
  EXPECT_THAT(bus.Plugged(), IsEmpty());
  EXPECT_THAT(bus.Last(), ElementsAre(Pair(2, b)));
  ASSERT_TRUE(bus.Update(2, a));
  EXPECT_THAT(bus.Plugged(), ElementsAre(Pair(2, true)));
  // The neighbours of the valid range 1 to 4, and a negative number.
  for (int slot : {0, 5, -1}) {
    auto r = bus.Update(slot, a);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "bad slot " + std::to_string(slot));
  }
  EXPECT_TRUE(bus.Ready());
}

TEST(NoPads, RefusesEveryUpdate) {
  NoPads bus;
  auto r = bus.Update(1, Report{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no virtual gamepad driver (ViGEmBus)");
  bus.Unplug(1);
  EXPECT_FALSE(bus.Ready());
}

TEST(Slots, LowestFreeAndTaken) {
  // Pads 1 and 3 are held and the third holder has none, so 2 is the lowest free.
  std::vector<PadHolder> s = {{"aaaa0001", 1}, {"aaaa0002", 3}, {"aaaa0003", 0}};
  EXPECT_EQ(freePad(s), 2);
  EXPECT_EQ(freePadLocked(s, "aaaa0001"), 1);  // its own slot counts as free for it
  EXPECT_TRUE(padTaken(s, 3, "aaaa0001"));
  EXPECT_FALSE(padTaken(s, 3, "aaaa0002"));
  EXPECT_FALSE(padTaken(s, 2, ""));
  EXPECT_FALSE(padTaken(s, 0, ""));  // slot 0 is never taken
  // All four pads are now held: freePad answers 0, yet a holder asking under its own id still gets
  // its slot.
  s.push_back({"aaaa0004", 2});
  s.push_back({"aaaa0005", 4});
  EXPECT_EQ(freePad(s), 0);
  EXPECT_EQ(freePadLocked(s, "aaaa0005"), 4);
  EXPECT_EQ(freePad({}), 1);
}

TEST(OnPad, DrivesTheSlotAndLogsOnlyTheFirstError) {
  Fake fake;
  // Shared by the calls on both buses below. The undecodable message does not use it up, as the
  // NoPads error is still reported after it.
  ErrorOnce once;
  EXPECT_EQ(onPad(fake, 0, R"({"b":1})", once), std::nullopt);  // no slot: nothing
  EXPECT_THAT(fake.Plugged(), IsEmpty());
  EXPECT_EQ(onPad(fake, 1, "not json", once), std::nullopt);
  EXPECT_THAT(fake.Plugged(), IsEmpty());
  EXPECT_EQ(onPad(fake, 1, R"({"b":1,"lx":1})", once), std::nullopt);
  EXPECT_THAT(fake.Last(), ElementsAre(Pair(1, Report{0x1000, 0, 0, 32767, 0, 0, 0})));

  NoPads none;
  EXPECT_EQ(onPad(none, 2, R"({"b":1})", once),
            std::optional<std::string>("gamepad: no virtual gamepad driver (ViGEmBus)"));
  EXPECT_EQ(onPad(none, 2, R"({"b":1})", once), std::nullopt);
  EXPECT_EQ(onPad(fake, 9, R"({"b":1})", once), std::nullopt);  // also silent: "bad slot 9"
  ErrorOnce fresh;
  EXPECT_EQ(onPad(fake, 9, R"({})", fresh), std::optional<std::string>("gamepad: bad slot 9"));
}

}  // namespace
}  // namespace orvane::pad
