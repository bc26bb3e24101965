/*
 * Tests the functions that build Windows SendInput records for moves, buttons, wheel, keys and
 * text, and CopyRecord, which writes a record out as bytes. The builders only return values, so
 * nothing is injected here. MoveAbsRecord and ButtonRecord can refuse their input and return a
 * result with an error, while the others return their records directly. The last test feeds built
 * records to CopyRecord and checks each byte offset.
 */
#include "input/sendinput_records.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace orvane::input::sendinput {
namespace {

// The expected values follow (x - Left) * 65535 / (width - 1), cut to a whole number, so the last
// pixel lands exactly on 65535. For x 1920 on a width of 3840 that is 1920 * 65535 / 3839 = 32776.
// With Left at -1920, x 0 is 1920 pixels in and gives the same 32776.
TEST(MoveAbsRecord, NormalisesOverTheVirtualScreen) {
  struct Case {
    VirtualScreen screen;
    int x, y;
    int32_t dx, dy;
  };
  VirtualScreen two{0, 0, 3840, 1080};       // two 1920x1080 side by side
  VirtualScreen left{-1920, 0, 3840, 1080};  // a monitor left of the primary
  VirtualScreen tall{0, -1080, 1920, 2160};  // one above
  std::vector<Case> cases = {
      {two, 3839, 1079, 65535, 65535},  {two, 0, 0, 0, 0},
      {two, 1920, 540, 32776, 32797},   {left, -1920, 0, 0, 0},
      {left, 1919, 1079, 65535, 65535}, {left, 0, 0, 32776, 0},
      {tall, 0, -1080, 0, 0},           {tall, 1919, 1079, 65535, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "screen left " << c.screen.Left << " x " << c.x);
    auto r = MoveAbsRecord(c.screen, c.x, c.y);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->dx, c.dx);
    EXPECT_EQ(r->dy, c.dy);
    // Move (0x0001), virtual desktop (0x4000) and absolute (0x8000). Without the virtual desktop
    // flag Windows would scale to the primary monitor alone.
    EXPECT_EQ(r->flags, 0xC001u);
    EXPECT_EQ(r->typ, kInputMouse);
  }
  // A width of 1 would make the divisor width - 1 zero. One unusable axis is enough to be refused.
  for (VirtualScreen bad :
       {VirtualScreen{0, 0, 1, 1080}, VirtualScreen{0, 0, 1920, 0}, VirtualScreen{0, 0, 0, 0}}) {
    auto r = MoveAbsRecord(bad, 0, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "no virtual screen");
  }
}

TEST(ButtonRecord, FlagsAndExtraButtons) {
  struct Case {
    int button;
    bool down;
    uint32_t flags, data;
  };
  // Button 1 is the middle one and 2 the right one, so the flags do not rise with the number.
  // Buttons 3 and 4 share their flags and differ only in data, 1 or 2.
  std::vector<Case> cases = {
      {0, true, 0x0002, 0}, {0, false, 0x0004, 0}, {1, true, 0x0020, 0}, {1, false, 0x0040, 0},
      {2, true, 0x0008, 0}, {2, false, 0x0010, 0}, {3, true, 0x0080, 1}, {3, false, 0x0100, 1},
      {4, true, 0x0080, 2}, {4, false, 0x0100, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "button " << c.button << " down " << c.down);
    auto r = ButtonRecord(c.button, c.down);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->flags, c.flags);
    EXPECT_EQ(r->data, c.data);
    EXPECT_EQ(r->dx, 0);
    EXPECT_EQ(r->dy, 0);
  }
  // The valid range is 0 to 4, and the error names the number that was passed.
  EXPECT_EQ(ButtonRecord(5, true).error().message(), "bad button 5");
  EXPECT_EQ(ButtonRecord(-1, true).error().message(), "bad button -1");
}

TEST(WheelRecords, VerticalIsNegatedAndComesFirst) {
  // A positive dy means down here, but Windows counts a forward turn as positive, so the sign
  // flips. Horizontal amounts keep theirs.
  auto down = WheelRecords(0, 120);
  ASSERT_EQ(down.size(), 1u);
  // data is unsigned, so -120 is stored as 0xFFFFFF88 and the cast brings the sign back.
  EXPECT_EQ(int32_t(down[0].data), -120);
  EXPECT_EQ(down[0].flags, kWheel);
  auto right = WheelRecords(120, 0);
  ASSERT_EQ(right.size(), 1u);
  EXPECT_EQ(int32_t(right[0].data), 120);
  EXPECT_EQ(right[0].flags, kHWheel);
  auto both = WheelRecords(-30, -240);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(int32_t(both[0].data), 240);
  EXPECT_EQ(both[0].flags, kWheel);
  EXPECT_EQ(int32_t(both[1].data), -30);
  EXPECT_EQ(both[1].flags, kHWheel);
  // An axis with amount 0 yields no record, so two zeros yield none at all.
  EXPECT_TRUE(WheelRecords(0, 0).empty());
  // Relative moves are passed on unscaled, without the absolute flag.
  EXPECT_EQ(MoveRelRecord(-4, 9), (mouseInput{kInputMouse, 0, -4, 9, 0, kMove}));
}

TEST(KeyRecord, ScanCodeFlags) {
  // 0x8 marks a scan code, 0x2 a release and 0x1 an extended key, so releasing an extended key is
  // 8 + 2 + 1 = 0xB.
  EXPECT_EQ(KeyRecord(0x1E, false, true).flags, 0x8u);
  EXPECT_EQ(KeyRecord(0x1E, false, false).flags, 0xAu);
  EXPECT_EQ(KeyRecord(0x48, true, true).flags, 0x9u);
  EXPECT_EQ(KeyRecord(0x48, true, false).flags, 0xBu);
  EXPECT_EQ(KeyRecord(0x48, true, false).scan, 0x48);
  EXPECT_EQ(KeyRecord(0x48, true, false).vk, 0);
}

TEST(TextRecords, UTF16UnitsDownThenUp) {
  // "é" is one unit; U+1F600 is the surrogate pair D83D DE00.
  auto r = TextRecords("\xC3\xA9\xF0\x9F\x98\x80");
  // Three UTF-16 units, each with a down (0x4) and an up (0x4 + 0x2 = 0x6). Each unit is released
  // before the next goes down, also inside a surrogate pair.
  ASSERT_EQ(r.size(), 6u);
  std::vector<std::pair<uint16_t, uint32_t>> got;
  for (const auto& k : r) got.push_back({k.scan, k.flags});
  EXPECT_EQ(got, (std::vector<std::pair<uint16_t, uint32_t>>{{0x00E9, 0x4},
                                                             {0x00E9, 0x6},
                                                             {0xD83D, 0x4},
                                                             {0xD83D, 0x6},
                                                             {0xDE00, 0x4},
                                                             {0xDE00, 0x6}}));
  EXPECT_TRUE(TextRecords("").empty());
}

// The bytes that reach SendInput: the INPUT layout of 64-bit Windows.
TEST(CopyRecord, ByteLayout) {
  auto rec = [](const Record& r) {
    std::array<uint8_t, kRecordSize> b;
    // Filled with a nonzero byte first, so any byte that CopyRecord fails to write shows up in the
    // checks for zero.
    b.fill(0xEE);
    CopyRecord(r, b.data());
    return b;
  };
  auto u32 = [](const std::array<uint8_t, kRecordSize>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
  };
  mouseInput m = *MoveAbsRecord({0, 0, 3840, 1080}, 1920, 540);
  // Four different bytes, so a shifted or swapped copy cannot match by chance.
  m.data = 0x11223344;
  auto mb = rec(m);
  EXPECT_EQ(u32(mb, 0), 0u);  // INPUT_MOUSE
  // Padding: the union behind the type holds a pointer-sized field and so starts at offset 8 on
  // 64-bit Windows.
  EXPECT_EQ(u32(mb, 4), 0u);
  EXPECT_EQ(u32(mb, 8), 32776u);
  EXPECT_EQ(u32(mb, 12), 32797u);
  EXPECT_EQ(u32(mb, 16), 0x11223344u);
  EXPECT_EQ(u32(mb, 20), 0xC001u);
  // The time stamp, padding and extra info. With a time of 0 the system supplies its own.
  for (size_t i = 24; i < kRecordSize; ++i) EXPECT_EQ(mb[i], 0) << "byte " << i;

  auto kb = rec(KeyRecord(0xABCD, true, false));
  EXPECT_EQ(u32(kb, 0), 1u);           // INPUT_KEYBOARD
  // Two 16-bit fields read as one little-endian number: vk in the low half, the scan code in the
  // high half.
  EXPECT_EQ(u32(kb, 8), 0xABCD0000u);  // vk 0, then the scan code
  EXPECT_EQ(u32(kb, 12), 0xBu);
  // The keyboard form is shorter than the mouse form, so this also covers the unused end of the
  // union.
  for (size_t i = 16; i < kRecordSize; ++i) EXPECT_EQ(kb[i], 0) << "byte " << i;
}

}  // namespace
}  // namespace orvane::input::sendinput
