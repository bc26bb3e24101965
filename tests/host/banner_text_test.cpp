/*
 * Pins the banner's wording and the text helpers behind it as plain string functions, with no
 * window or display. One table feeds lists of names to ComposeBanner and checks both the line it
 * returns and the attention flag that marks a request awaiting an answer. The remaining tests
 * cover code spacing, shortening to a pixel width and UTF-8 decoding. The shortening test measures
 * its strings by decoding them, so a decoder fault can show up there as well.
 */
#include "host/banner_text.h"

#include <gtest/gtest.h>

namespace orvane::host {
namespace {

const std::string kDot = "\xC2\xB7";  // the middle dot of the hotkey hint

// An entry is a plain session name, "join:<name>" or "pair:<device>:<code>". The rows fix the
// precedence: a join beats a pairing in either order, a pairing beats sessions, and an empty list
// or show being false gives empty text without attention.
TEST(BannerText, ComposesTheBarFromTheNamesList) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    bool show, hotkey;
    // The rows fill this by position, text first and then attention, so the table depends on the
    // order of BannerText's fields.
    BannerText want;
  };
  // Belongs to session lines alone: the join and pairing rows expect no hint even with hotkey set.
  const std::string connected_hint = "  " + kDot + "  Ctrl+Alt+Shift+Q ends all";
  // In the row with colons in the device name, the code is what follows the last colon:
  // "pair:Work: Laptop:1:987654" splits into "Work: Laptop:1" and "987654".
  const Case cases[] = {
      {"nobody: hidden", {}, true, true, {"", false}},
      {"one viewer, white on blue",
       {"Steam Deck (Chrome)"},
       true,
       true,
       {"Orvane Remote: Steam Deck (Chrome) connected" + connected_hint, false}},
      {"several viewers in the list's order",
       {"Laptop", "Phone", "TV"},
       true,
       true,
       {"Orvane Remote: Laptop, Phone, TV connected" + connected_hint, false}},
      {"a join request while two are connected shows only the request",
       {"Laptop", "Phone", "join:Anna"},
       true,
       true,
       {"Orvane Remote: Anna wants to join. Approve or deny on the host page.", true}},
      {"the first join wins; a pairing after it is not looked at",
       {"join:Anna", "join:Ben", "pair:Tablet:123456"},
       true,
       true,
       {"Orvane Remote: Anna wants to join. Approve or deny on the host page.", true}},
      {"a pairing code is read out in two halves",
       {"pair:Tablet:123456"},
       true,
       true,
       {"Orvane Remote: \"Tablet\" wants to pair. Code on the viewer: 123 456", true}},
      {"a leading zero stays",
       {"pair:Tablet:012345"},
       true,
       true,
       {"Orvane Remote: \"Tablet\" wants to pair. Code on the viewer: 012 345", true}},
      {"a ':' in the pairing device's name",
       {"pair:Work: Laptop:1:987654"},
       true,
       true,
       {"Orvane Remote: \"Work: Laptop:1\" wants to pair. Code on the viewer: 987 654", true}},
      {"a pairing beside a session outranks the session",
       {"Laptop", "pair:Phone:555000"},
       true,
       true,
       {"Orvane Remote: \"Phone\" wants to pair. Code on the viewer: 555 000", true}},
      {"a join after a pairing replaces it",
       {"pair:Phone:555000", "join:Anna"},
       true,
       true,
       {"Orvane Remote: Anna wants to join. Approve or deny on the host page.", true}},
      {"a session named like nothing special, with ':' inside",
       {"Desk: upstairs"},
       true,
       true,
       {"Orvane Remote: Desk: upstairs connected" + connected_hint, false}},
      {"without the hotkey the bar does not name it",
       {"Laptop"},
       true,
       false,
       {"Orvane Remote: Laptop connected", false}},
      {"a pairing reads the same without the hotkey",
       {"pair:Tablet:123456"},
       true,
       false,
       {"Orvane Remote: \"Tablet\" wants to pair. Code on the viewer: 123 456", true}},
      {"show_bar off hides sessions", {"Laptop"}, false, true, {"", false}},
      {"show_bar off hides a join request", {"Laptop", "join:Anna"}, false, true, {"", false}},
      {"show_bar off hides a pairing code", {"pair:Tablet:123456"}, false, true, {"", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BannerText got = ComposeBanner(c.names, c.show, c.hotkey);
    EXPECT_EQ(got.text, c.want.text);
    EXPECT_EQ(got.attention, c.want.attention);
  }
}

// The space goes after the third character and only when more follow, so "1234567" becomes "123
// 4567" and "123" stays whole. Treating the code as a number would lose the zeros of "000001".
TEST(BannerText, SpacedCodeKeepsTheDigitsAsText) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {Case{"123456", "123 456"}, Case{"000001", "000 001"},
                        Case{"1234567", "123 4567"}, Case{"123", "123"}, Case{"", ""}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SpacedCode(c.in), c.want);
  }
}

TEST(BannerText, EllipsizeCutsAtCharactersAndFits) {
  // Each code point 10 pixels wide, as a monospaced font would measure.
  auto width = [](std::string_view t) { return int(DecodeUTF8(t).size()) * 10; };
  struct Case {
    const char* what;
    std::string in;
    int max;
    std::string want;
  };
  // The dots take 30 pixels. At 90, 60 remain and hold "Orvane"; at 100 the seventh character
  // would be the space, which is dropped, giving the same result.
  const Case cases[] = {
      {"fits", "Orvane", 60, "Orvane"},
      {"cut with dots", "Orvane Remote", 90, "Orvane..."},
      {"no space before the dots", "Orvane Remote", 100, "Orvane..."},
      {"never inside a UTF-8 sequence", "ab" + kDot + kDot + "cde", 60, "ab" + kDot + "..."},
      {"nothing fits but the dots", "Orvane", 20, "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = Ellipsize(c.in, c.max, width);
    EXPECT_EQ(got, c.want);
    // The dots come back even when they are wider than max, as with 20, so the bound never falls
    // below their own 30 pixels.
    EXPECT_LE(width(got), std::max(c.max, 30));
  }
}

TEST(BannerText, DecodeUTF8ReplacesBrokenBytes) {
  EXPECT_EQ(DecodeUTF8("a" + kDot + "b"), std::u32string(U"a\u00B7b"));
  // The first two bytes of a three-byte sequence: each byte gets its own replacement character,
  // not one for the pair.
  EXPECT_EQ(DecodeUTF8("\xE2\x82"), std::u32string(U"\uFFFD\uFFFD"));
  // The literal is split because 'a' is a hex digit and would otherwise be read as part of the
  // \xFF escape.
  EXPECT_EQ(DecodeUTF8("\xFF"
                       "a"),
            std::u32string(U"\uFFFDa"));
}

}  // namespace
}  // namespace orvane::host
