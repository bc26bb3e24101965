#include "base/strings.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orvane {
namespace {

TEST(EqualFold, IgnoresTheCaseOfAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"video/H264", "VIDEO/h264", true},
      {"", "", true},
      {"udp", "UDP ", false},  // length differs
      {"[", "{", false},       // 0x5b and 0x7b differ by the case bit but are no letters
      {"@", "`", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII, compared as bytes
      {"host", "hosts", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(EqualFold(c.a, c.b), c.same);
    EXPECT_EQ(EqualFold(c.b, c.a), c.same);
  }
}

TEST(AsciiLower, LowersCapitalsAndKeepsOtherBytes) {
  EXPECT_EQ(AsciiLower("PC-Desk.LOCAL"), "pc-desk.local");
  EXPECT_EQ(AsciiLower("[@Z\xc3\x89]"), "[@z\xc3\x89]");
}

TEST(ErrorText, MakesOnlyTheFirstLetterSmall) {
  EXPECT_EQ(ErrorText("Connection refused"), "connection refused");
  EXPECT_EQ(ErrorText(""), "");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
}

TEST(CutUTF8, NeverEndsInsideACharacter) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"short", 40, "short"},
      {"abcdef", 3, "abc"},
      {"ab\xc3\xa9", 3, "ab"},          // é (2 bytes) cut after its first byte
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},  // fits exactly
      {"a\xe2\x82\xac", 3, "a"},        // € (3 bytes)
      {"a\xf0\x9f\x98\x80z", 4, "a"},   // an emoji (4 bytes), one byte short
      {"a\xf0\x9f\x98\x80z", 5, "a\xf0\x9f\x98\x80"},
      {"\xe2\x82\xac", 0, ""},
      // Stray continuation bytes are no character to protect: cut where the limit says.
      {"\x80\x80\x80\x80\x80\x80", 5, "\x80\x80\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CutUTF8(c.text, c.max), c.want);
  }
}

}  // namespace
}  // namespace orvane
