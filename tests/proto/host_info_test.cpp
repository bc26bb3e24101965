/*
 * Checks the host info record as JSON text: the exact layout and key order when written, an equal
 * record when read back, and which texts DecodeHostInfo refuses.
 */
#include "proto/host_info.h"
#include "support/matchers.h"

#include <gtest/gtest.h>

namespace orvane::proto {
namespace {

TEST(HostInfo, WrittenInItsKeyOrderAndReadBack) {
  // The empty string is SignedInAs, whose key is left out of the text below; once set, it is
  // written between paused and pid.
  HostInfo info{"a1b2", "Desk", 27800, "ff00", "local", true, "", 4242};
  EXPECT_EQ(EncodeHostInfo(info),
            "{\n \"id\": \"a1b2\",\n \"name\": \"Desk\",\n \"port\": 27800,\n"
            " \"fingerprint\": \"ff00\",\n \"mode\": \"local\",\n"
            " \"paused\": true,\n \"pid\": 4242\n}");
  info.SignedInAs = "me@example.org";
  std::string text = EncodeHostInfo(info);
  EXPECT_LT(text.find("\"signed_in_as\""), text.find("\"pid\""));
  auto back = DecodeHostInfo(text);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, info);

  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"PORT": 1234, "Fingerprint": "ab", "extra": [1]})", true},  // any case, unknown keys
      {R"({"port": "1234"})", false},
      {R"([1])", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeHostInfo(c.text).has_value(), c.ok);
  }
  // Shows that the upper-case key was really matched and not just skipped as unknown.
  EXPECT_EQ(DecodeHostInfo(cases[0].text)->Port, 1234);
}

}  // namespace
}  // namespace orvane::proto
