/*
 * Tests three pieces of input bookkeeping without an X server: turning UTF-8 text into X keysyms,
 * lending spare keycodes to characters, and gathering wheel amounts into whole notches. SpareKeys
 * is given the time by its caller, so the test decides which key was used last. SpareKeys and
 * WheelNotches carry state from call to call, so the order of the steps matters.
 */
#include "input/linux/spare_keys.h"

#include <gtest/gtest.h>

#include "input/wheel.h"

namespace orvane::input {
namespace {

using x11::SpareKeys;

TEST(TextKeysyms, CharactersLineBreaksAndControls) {
  struct Case {
    std::string name, text;
    std::vector<uint32_t> want;
  };
  // Code points up to 0xFF are their own keysym, and higher ones have 0x01000000 added: U+20AC
  // becomes 0x010020AC. A CR LF pair is one Return, but LF CR is two. A byte that is not valid
  // UTF-8 becomes U+FFFD.
  std::vector<Case> cases = {
      {"ASCII", "aZ ~", {'a', 'Z', ' ', '~'}},
      {"Latin-1", "\xC3\xA9\xC3\xBF\xC2\xA0", {0xE9, 0xFF, 0xA0}},
      {"beyond Latin-1", "\xC4\x80\xE2\x82\xAC", {0x01000100, 0x010020AC}},
      {"outside the BMP", "\xF0\x9F\x98\x80", {0x0101F600}},
      {"line breaks",
       "a\nb\rc\r\nd\n\r",
       {'a', 0xFF0D, 'b', 0xFF0D, 'c', 0xFF0D, 'd', 0xFF0D, 0xFF0D}},
      {"tab", "\t", {0xFF09}},
      {"controls left out", std::string("\x01\x1b\x7f", 3) + "\xC2\x85" + std::string(1, '\0'), {}},
      {"invalid byte", "\xFF", {0x0100FFFD}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(x11::TextKeysyms(c.text), c.want);
  }
}

TEST(SpareKeys, KeepsCharactersOnTheirKeysAndReusesTheLeastRecent) {
  using namespace std::chrono_literals;
  SpareKeys::Clock::time_point t0{};
  SpareKeys spares({200, 201});
  auto take = [&](uint32_t sym, auto at) { return *spares.Take(sym, t0 + at); };

  auto a = take('a', 1s);
  EXPECT_EQ(a.Keycode, 200);
  EXPECT_TRUE(a.Remap);
  EXPECT_EQ(a.LastUsed, t0);  // never used
  auto b = take('b', 2s);
  EXPECT_EQ(b.Keycode, 201);
  EXPECT_TRUE(b.Remap);
  auto a2 = take('a', 3s);  // still there: no remap
  EXPECT_EQ(a2.Keycode, 200);
  EXPECT_FALSE(a2.Remap);
  // LastUsed is the time of the use before this one, so the second take of 'a', at 3s, reports 1s.
  EXPECT_EQ(a2.LastUsed, t0 + 1s);
  // Key 200 was used at 3s and key 201 at 2s, so 201 is given to 'c' and LastUsed is the time of
  // 'b'.
  auto c = take('c', 4s);  // b is the least recently used
  EXPECT_EQ(c.Keycode, 201);
  EXPECT_TRUE(c.Remap);
  EXPECT_EQ(c.LastUsed, t0 + 2s);
  EXPECT_EQ(spares.Mapped(), (std::vector<int>{200, 201}));

  // With no spare keys there is nothing to lend, and Take returns no value.
  SpareKeys none({});
  EXPECT_TRUE(none.Empty());
  EXPECT_FALSE(none.Take('a', t0).has_value());
}

TEST(WheelNotches, RemaindersAreKeptAndHugeAmountsCapped) {
  WheelNotches w;
  struct Step {
    int dx, dy, x, y;
  };
  // One object takes all the steps, with a separate remainder for each axis. 120 units make a
  // notch: -250 gives -2 and keeps -10. The last two steps use the largest and smallest int, about
  // 17.9 million notches, which are cut to the cap.
  std::vector<Step> steps = {
      {0, 60, 0, 0},
      {0, 60, 0, 1},
      {0, -119, 0, 0},
      {0, -2, 0, -1},  // -121 total: 1 up
      {40, 0, 0, 0},
      {40, 0, 0, 0},
      {40, 0, 1, 0},
      {-250, 0, -2, 0},
      {0, 2147483647, 0, WheelNotches::kMaxNotches},
      {0, -2147483647 - 1, 0, -WheelNotches::kMaxNotches},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.dx << "," << s.dy);
    auto n = w.Add(s.dx, s.dy);
    EXPECT_EQ(n.X, s.x);
    EXPECT_EQ(n.Y, s.y);
  }
}

}  // namespace
}  // namespace orvane::input
