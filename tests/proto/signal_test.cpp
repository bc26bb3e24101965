/*
 * Checks the JSON form of signaling messages in both directions. Encode leaves out empty fields
 * except t, and DecodeMsg has to fill such gaps with the same empty values for a round trip to
 * compare equal. It also refuses texts that are not objects or whose known keys have the wrong
 * type.
 */
#include "proto/signal.h"
#include "support/matchers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvane::proto {
namespace {

TEST(Msg, LeavesOutEveryEmptyKeyButT) {
  Msg bare;
  bare.T = "pair";
  EXPECT_EQ(Encode(bare), R"({"t":"pair"})");
  EXPECT_EQ(Encode(Msg{}), R"({"t":""})");

  Msg ready;
  ready.T = "ready";
  ready.Monitors = {Monitor{0, "DP-1", "GPU", 0, 0, 0, 0, 1920, 1080, 100, true}};
  ready.Session = "0a1b2c3d";
  ready.Perm = "keyboard + mouse + pad 1";
  ready.Host = "Desk";
  ready.Start = 0;  // the primary monitor: no key
  Json j = Json::parse(Encode(ready));
  EXPECT_FALSE(j.contains("start"));
  EXPECT_EQ(j["monitors"][0]["w"], 1920);
  // Only a nonzero start is written, so a reader has to take a missing key as monitor 0.
  ready.Start = 2;
  EXPECT_EQ(Json::parse(Encode(ready))["start"], 2);

  // Keys in record order, as the other end's encoder writes them.
  Msg hello;
  hello.T = "hello";
  hello.Nonce = "n";
  hello.Host = "h";
  hello.HostID = "id";
  hello.Codec = "video/H264";
  EXPECT_EQ(Encode(hello),
            R"({"t":"hello","nonce":"n","host":"h","host_id":"id","codec":"video/H264"})");
}

TEST(Msg, DecodesWhatAViewerSendsAndRefusesWhatIsNotAMessage) {
  auto m = DecodeMsg(R"({"T":"auth","Key":"k","sig":"s","name":" Laptop ","extra":[1,2]})");
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->T, "auth");
  EXPECT_EQ(m->Key, "k");
  EXPECT_EQ(m->Sig, "s");
  EXPECT_EQ(m->Name, " Laptop ");

  Msg roster;
  roster.T = "roster";
  // The first entry has an empty email and the second fills it, so the round trip covers both a
  // missing and a present key.
  roster.Roster = {{"Laptop", "", false, "view only", 0, true},
                   {"Guest", "g@x.org", true, "pad 2", 2, false}};
  auto back = DecodeMsg(Encode(roster));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, roster);
  EXPECT_FALSE(Json::parse(Encode(roster))["roster"][0].contains("email"));

  // A numeric code is refused and not turned into text, and start must be a whole number.
  for (const char* bad : {"", "[]", "\"auth\"", "{", R"({"t":5})", R"({"t":"code","code":123456})",
                          R"({"t":"ready","monitors":{}})", R"({"t":"ready","start":1.5})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeMsg(bad).has_value());
  }
}

}  // namespace
}  // namespace orvane::proto
