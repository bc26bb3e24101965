/*
 * Checks the small text conversions that identifiers, keys and settings depend on: random hex
 * names, digests, Base64, JSON fields and timestamps. Each test compares fixed inputs with exact
 * outputs, or has malformed text refused.
 */
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json.h"

namespace orvane {
namespace {

TEST(Identifiers, RandHexLengthsAndFreshness) {
  // The argument counts random bytes, and each byte gives two digits: 4 bytes make 8.
  EXPECT_EQ(randHex(4).size(), 8u);
  EXPECT_EQ(randHex(16).size(), 32u);
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string h = randHex(8);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(h);
  }
  // With 8 random bytes each, a repeat among 100 values is practically impossible, so a smaller
  // set means the values are not fresh.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Identifiers, DigestsOverTheTextAsSent) {
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The key ID is the first 12 digits of the digest of the same text, as the line before shows.
  EXPECT_EQ(keyID("abc"), "ba7816bf8f01");
  // Two texts of the same key bytes (padding differences) are different devices.
  EXPECT_NE(keyID("QUJD"), keyID("QUJD\n"));
  EXPECT_EQ(keyID("QUJD"), keyID("QUJD"));
}

TEST(Base64, StrictRoundTrip) {
  EXPECT_EQ(crypto::Base64("hello"), "aGVsbG8=");
  EXPECT_EQ(crypto::Unbase64("aGVsbG8=").value(), "hello");
  EXPECT_EQ(crypto::Unbase64("").value(), "");
  // In turn: padding left out, padding in the middle, a space, and a character outside the
  // alphabet.
  for (std::string bad : {"aGVsbG8", "aGV=bG8=", "a GVsbG8=", "aGVsbG8*"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(crypto::Unbase64(bad).has_value());
  }
}

TEST(Json, KeysWithoutRegardToCase) {
  Json j =
      json::ParseObject(R"({"Kbps": 500, "kbps": 700, "MAXH": 720.0, "T": "x", "f": 1.5})").value();
  int kbps = 0, maxh = 0;
  std::string t;
  EXPECT_TRUE(json::Read(j, "kbps", kbps).has_value());
  EXPECT_EQ(kbps, 700);  // the exact key wins
  EXPECT_TRUE(json::Read(j, "maxh", maxh).has_value());
  EXPECT_EQ(maxh, 720);  // a whole number written with a fraction part is an integer
  EXPECT_TRUE(json::Read(j, "t", t).has_value());
  EXPECT_EQ(t, "x");
  int f = 0;
  // 1.5 has no integer value and "x" is no number. Both must fail rather than be rounded or read
  // as zero.
  EXPECT_FALSE(json::Read(j, "f", f).has_value());
  EXPECT_FALSE(json::Read(j, "t", f).has_value());
  EXPECT_FALSE(json::ParseObject("[1]").has_value());
  EXPECT_FALSE(json::ParseObject("{").has_value());
}

TEST(Time, RFC3339) {
  EXPECT_EQ(FormatTime(ZeroTime()), "0001-01-01T00:00:00Z");
  // The offset is taken off to reach UTC, 18:05 at +01:00 being 17:05Z, and the fraction is kept.
  auto t = ParseTime("2024-03-01T18:05:09.25+01:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatTime(*t), "2024-03-01T17:05:09.25Z");
  EXPECT_EQ(FormatTime(ParseTime("2024-03-01T17:05:09Z").value()), "2024-03-01T17:05:09Z");
  EXPECT_EQ(ParseTime("0001-01-01T00:00:00Z").value(), ZeroTime());
  // A day that doesn't exist, a space in place of the T, and a missing zone.
  for (std::string bad : {"2024-02-30T00:00:00Z", "2024-03-01 17:05:09Z", "2024-03-01T17:05:09"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseTime(bad).has_value());
  }
}

}  // namespace
}  // namespace orvane
