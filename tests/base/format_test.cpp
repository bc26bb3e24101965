/*
 * Checks the printf-like formatter verb by verb, then how it shows a wrong number of arguments and
 * how it writes and rounds durations.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(Format, Verbs) {
  EXPECT_EQ(Format("fake input: key %#x down=%v", uint16_t(0x1e), true),
            "fake input: key 0x1e down=true");
  EXPECT_EQ(Format("fake input: text %q", std::string("a\"b\\c\n")),
            R"(fake input: text "a\"b\\c\n")");
  EXPECT_EQ(Format("monitor %d: %s %dx%d at %d,%d (%d%%) on %s", 0, "DP-1", 1920, 1080, -1920, 0,
                   150, "GPU"),
            "monitor 0: DP-1 1920x1080 at -1920,0 (150%) on GPU");
  EXPECT_EQ(Format("start ffmpeg: %w", Error("no such file")), "start ffmpeg: no such file");
  // With %v a number carries no needless digits: 3.0 prints as 3.
  EXPECT_EQ(Format("%v %v %v", 12.5, 3.0, -7), "12.5 3 -7");
  EXPECT_EQ(Format("%02d:%5s|%.3f", 7, "ab", 1.23456), "07:   ab|1.235");
  // For a string, %x writes two digits for each byte, so the byte 1 becomes 01. A number gets no
  // such padding.
  EXPECT_EQ(Format("%x %X", std::string("\x01\xff"), 255), "01ff FF");
  EXPECT_EQ(Format("no monitors: %v", nullptr), "no monitors: <nil>");
}

// A wrong count neither fails nor drops anything: the text itself marks the verb without an
// argument, or the argument without a verb.
TEST(Format, ArgumentCountMismatchIsVisible) {
  EXPECT_EQ(Format("%d and %d", 1), "1 and %!d(MISSING)");
  EXPECT_EQ(Format("%d", 1, 2), "1%!(EXTRA 2)");
}

TEST(Format, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},    {7s, "7s"},       {245s, "4m5s"},   {3723s, "1h2m3s"}, {3605s, "1h0m5s"},
      {60s, "1m0s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {-5s, "-5s"},      {26h, "26h0m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Format("%v", Duration{c.d}), c.want);
  }
  // 4 minutes and 5.4 seconds are 245.4 seconds, rounded down to 245. The half in 6.5 goes up to
  // 7.
  EXPECT_EQ(DurationString(RoundSeconds(4min + 5400ms).ns), "4m5s");
  EXPECT_EQ(DurationString(RoundSeconds(6500ms).ns), "7s");
}

}  // namespace
}  // namespace orvane
