// The application's local API over real HTTP on loopback: the key exchange and the guard, the
// state and its computer list, settings with their refusals, wake, forget and the local actions.
#include "app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app_fixture.h"
#include "proto/host_info.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace orvane::app {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::Call;

// SetUp hands the application one candidate host folder, tmp_/host. No host-info.json lies in it
// until a test writes one, so the tests begin on a PC that hosts nothing.
class AppTest : public testing::AppFixture {
 protected:
  void SetUp() override { StartApp({tmp_ / "host"}); }

  // The status check does not stop the helper, so a failed answer is still parsed. With exceptions
  // off, a body that is not JSON comes back as a discarded value instead of throwing at the parse.
  json State() {
    Answer a = Get("/api/state");
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body, nullptr, false);
  }
  // A LAN answer from a host as the finder hears it.
  void Sighting(const std::string& id, const std::string& name, const std::string& fp,
                const std::string& mac = "") {
    json a = {{"ID", id},          {"Name", name}, {"Port", 27800},
              {"Fingerprint", fp}, {"Mons", 1},    {"Mode", "local"}};
    // An empty mac leaves the key out of the message altogether, which is how the tests get a
    // sighting without a MAC.
    if (!mac.empty()) a["MAC"] = mac;
    // The host's address is not in the message but comes from this second argument, so a test that
    // reads the remembered addr finds 192.168.7.9. A failed ASSERT in a helper only leaves the
    // helper; the calling test goes on.
    ASSERT_TRUE(app_->lan().handle(a.dump(), IP::V4(192, 168, 7, 9)));
  }
};

TEST_F(AppTest, TheStartAddressTradesTheKeyForACookie) {
  EXPECT_THAT(start_, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/\\?k=[0-9a-f]{48}"));
  // The Host here is deliberately not the application's own: the exchange of a right key does not
  // depend on it, unlike the API requests in the guard test below.
  Answer ok = testing::Do(port_, {"GET", "/?k=" + key_, "anything"});
  EXPECT_EQ(ok.status, 302);
  // The redirect takes the key out of the page's address. HttpOnly keeps the cookie from scripts,
  // and SameSite=Strict keeps browsers from sending it with requests that other sites start.
  EXPECT_EQ(ok.Header("Location"), "/");
  EXPECT_EQ(ok.Header("Set-Cookie"), "ov=" + key_ + "; Path=/; HttpOnly; SameSite=Strict");

  std::string last = key_;
  // A last digit of 0 becomes 1 and any other becomes 0, so the result differs from the key
  // whatever key this run drew.
  last.back() = last.back() == '0' ? '1' : '0';
  // One wrong digit at the full length, 47 digits, 49 digits and a short text that is not hex: a
  // comparison of only the common prefix would let the second and third through.
  for (const std::string& bad : {last, key_.substr(0, 47), key_ + "0", std::string("zz")}) {
    SCOPED_TRACE(bad);
    Answer a = testing::Do(port_, {"GET", "/?k=" + bad, app_->addr()});
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "wrong key\n");
  }
  Answer page = Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
  EXPECT_THAT(page.body, ::testing::HasSubstr("<html"));
  // The Host is right this time and only the cookie is lacking, so the refusal can have no other
  // cause.
  Answer no_cookie = testing::Do(port_, {"GET", "/", app_->addr()});
  EXPECT_EQ(no_cookie.status, 403);
  EXPECT_EQ(no_cookie.body, "open Orvane Remote from its window\n");
  EXPECT_EQ(Get("/nothing-here.js").status, 404);
}

TEST_F(AppTest, TheGuardWantsTheExactHostTheCookieAndTheHeaderOnPOST) {
  std::string port = std::to_string(port_);
  // Port 65535 has no successor, so 1 stands in for it; either way the port differs from the real
  // one.
  std::string other_port = "127.0.0.1:" + std::to_string(port_ == 65535 ? 1 : port_ + 1);
  // A key from another run of the application.
  std::string stale = std::string(48, 'a');
  // A null body means that only the status is compared. The rows differ from a good request in one
  // respect each, so a failure points at one rule. The header rows show that X-Orvane must be
  // present and exactly 1: the value true is refused like a missing header.
  struct Case {
    const char* name;
    Call call;
    int status;
    const char* body;
  } cases[] = {
      {"all right", {"GET", "/api/state", app_->addr(), "ov=" + key_}, 200, nullptr},
      {"localhost", {"GET", "/api/state", "localhost:" + port, "ov=" + key_}, 403, "forbidden\n"},
      {"other port", {"GET", "/api/state", other_port, "ov=" + key_}, 403, "forbidden\n"},
      {"no host", {"GET", "/api/state", "", "ov=" + key_}, 403, "forbidden\n"},
      {"no cookie", {"GET", "/api/state", app_->addr(), ""}, 403, "forbidden\n"},
      {"short key",
       {"GET", "/api/state", app_->addr(), "ov=" + key_.substr(1)},
       403,
       "forbidden\n"},
      {"stale key", {"GET", "/api/state", app_->addr(), "ov=" + stale}, 403, "forbidden\n"},
      {"cookie among others",
       {"GET", "/api/state", app_->addr(), "a=b; ov=" + key_ + "; c=d"},
       200,
       nullptr},
      {"POST without header",
       {"POST", "/api/forget", app_->addr(), "ov=" + key_, {}, "{}"},
       403,
       "missing header\n"},
      {"POST with X-Orvane true",
       {"POST", "/api/forget", app_->addr(), "ov=" + key_, {{"X-Orvane", "true"}}, "{}"},
       403,
       "missing header\n"},
      {"POST with header but no cookie",
       {"POST", "/api/forget", app_->addr(), "", {{"X-Orvane", "1"}}, "{}"},
       403,
       "forbidden\n"},
      {"POST right",
       {"POST", "/api/forget", app_->addr(), "ov=" + key_, {{"X-Orvane", "1"}}, "{}"},
       200,
       "{\"status\":\"ok\"}\n"},
      {"other method", {"GET", "/api/settings", app_->addr(), "ov=" + key_}, 405, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = testing::Do(port_, c.call);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.body) {
      EXPECT_EQ(a.body, c.body);
    }
  }
}

TEST_F(AppTest, StateListsWhatTheNetworkShowsAndRemembersIt) {
  json s = State();
  EXPECT_EQ(s["version"], "1.0.0");
  EXPECT_EQ(s["device_id"], store_->KeyID());
  EXPECT_EQ(s["signed_in"], false);
  EXPECT_TRUE(s["signin"].is_null());
  EXPECT_EQ(s["local"], json({{"running", false}}));
  // With nothing seen yet the list must be an empty array, not null.
  EXPECT_EQ(s["computers"], json::array());

  // No wait is needed before State: the sighting must be both listed and remembered by the time
  // handle returns.
  Sighting("h1", "Den", "fp1", "0a:0b:0c:0d:0e:0f");
  s = State();
  ASSERT_EQ(s["computers"].size(), 1u);
  EXPECT_EQ(s["computers"][0]["id"], "h1");
  EXPECT_EQ(s["computers"][0]["where"], "lan");
  EXPECT_EQ(s["computers"][0]["this"], false);
  Known k = store_->Get().known.at("h1");
  EXPECT_EQ(k.addr, "192.168.7.9");
  EXPECT_EQ(k.fingerprint, "fp1");

  // Reinstalled: a new certificate warns, the old pin stays until forgotten.
  Sighting("h1", "Den", "fp2");
  s = State();
  // Both entries have the id h1. The live one with fp2 comes first and carries the warning; the
  // remembered one with fp1 follows. An id alone therefore does not pick out one entry.
  ASSERT_EQ(s["computers"].size(), 2u);
  EXPECT_EQ(s["computers"][0]["warning"], std::string(kCertChanged));
  EXPECT_EQ(s["computers"][1]["fingerprint"], "fp1");
  // Being seen is not enough to replace a pin, so fp2 must not have reached the store.
  EXPECT_EQ(store_->Get().known.at("h1").fingerprint, "fp1");
  EXPECT_EQ(Post("/api/forget", R"({"id":"h1"})").status, 200);
  EXPECT_EQ(store_->Get().known.count("h1"), 0u);
  // After the forget this counts as a first sighting again, so fp2 is pinned without objection.
  Sighting("h1", "Den", "fp2");
  EXPECT_EQ(store_->Get().known.at("h1").fingerprint, "fp2");
  EXPECT_EQ(Post("/api/forget", R"({"ID":"never-there"})").body, "{\"status\":\"ok\"}\n");
}

TEST_F(AppTest, SettingsApplyWhatIsGivenAndRefuseWhatIsWrong) {
  // Refusals change nothing.
  std::string before = FileText(store_->Get());
  // A null error stands for the long sign-in address message, which is checked by its start and
  // one phrase instead of word for word.
  struct Refusal {
    const char* body;
    const char* error;
  } refusals[] = {
      {"not json", "bad request"},
      {"[1]", "bad request"},
      {R"({"DeviceName":5})", "bad request"},
      {R"({"LocalOnly":"yes"})", "bad request"},
      {R"({"AccountURL":true})", "bad request"},
      {R"({"Client":[]})", "bad request"},
      {R"({"Client":{"volume":"loud"}})", "bad request"},
      {R"({"Client":{"muted":1},"DeviceName":"x"})", "bad request"},
      {R"({"AccountURL":"ftp://acct.example","DeviceName":"x"})", nullptr},
      {R"({"AccountURL":"https://"})", nullptr},
      {R"({"AccountURL":"acct.example"})", nullptr},
      {R"({"AccountURL":"http://acct.example"})", nullptr},  // clear text over the internet
      {R"({"AccountURL":"http://8.8.8.8:8199"})", nullptr},
  };
  // Two rows pair a wrong field with a good DeviceName of x. The name must not be stored either: a
  // body is applied whole or not at all.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    Answer a = Post("/api/settings", r.body);
    EXPECT_EQ(a.status, 400);
    json e = json::parse(a.body, nullptr, false);
    if (r.error) {
      EXPECT_EQ(e, json({{"error", r.error}}));
    } else {
      EXPECT_THAT(e["error"].get<std::string>(),
                  ::testing::AllOf(::testing::StartsWith("the sign-in address must start with "
                                                         "https://"),
                                   ::testing::HasSubstr("http:// only")));
    }
    EXPECT_EQ(FileText(store_->Get()), before);
  }

  // The rows build on one another in one store, so their order matters. The name of blanks expects
  // Kitchen from the row before it, and the Client row expects the local_only set just above it.
  struct Apply {
    const char* body;
    std::function<void(const persisted&)> check;
  } applies[] = {
      {R"({"DeviceName":"  Kitchen  "})",
       [](const persisted& p) { EXPECT_EQ(p.device_name, "Kitchen"); }},
      {R"({"devicename":"   "})", [](const persisted& p) { EXPECT_EQ(p.device_name, "Kitchen"); }},
      {R"({"DeviceName":"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwx"})",
       [](const persisted& p) {
         // Fifty letters go in and forty come out: 26 capitals and the 14 small letters from a to
         // n.
         EXPECT_EQ(p.device_name, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn");
       }},
      // "Caf" and 19 two-byte letters: 41 bytes, cut before the last letter, not inside it.
      {R"({"DeviceName":"Caf\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"})",
       [](const persisted& p) {
         std::string want = "Caf";
         // Eighteen letters make 3 + 18 * 2 = 39 bytes. The limit of 40 leaves one byte over,
         // which would hold only half of the nineteenth letter.
         for (int i = 0; i < 18; ++i) want += "\xc3\xa9";
         EXPECT_EQ(p.device_name, want);
       }},
      {R"({"AccountURL":" https://acct.example/base/// "})",
       [](const persisted& p) { EXPECT_EQ(p.account_url, "https://acct.example/base"); }},
      {R"({"AccountURL":"http://127.0.0.1:8199/"})",
       [](const persisted& p) { EXPECT_EQ(p.account_url, "http://127.0.0.1:8199"); }},
      {R"({"AccountURL":"http://192.168.1.4:8199"})",
       [](const persisted& p) { EXPECT_EQ(p.account_url, "http://192.168.1.4:8199"); }},
      {R"({"LocalOnly":true})", [](const persisted& p) { EXPECT_TRUE(p.local_only); }},
      {R"({"Client":{"muted":true}})",
       [](const persisted& p) {
         // Only muted was sent, so every other client setting must still compare equal to its zero
         // value.
         ClientSettings want = ClientSettings::Zero();
         want.muted = true;
         EXPECT_EQ(p.client, want);
         EXPECT_TRUE(p.local_only);  // untouched by a body without it
       }},
  };
  for (const auto& a : applies) {
    SCOPED_TRACE(a.body);
    Answer r = Post("/api/settings", a.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
    a.check(store_->Get());
    // The file is read right after the answer, so ok has to mean that the change is already on
    // disk. Both sides go through FileText, which makes the comparison one of content.
    auto on_disk = DecodePersisted(orvane::testing::ReadFile(tmp_ / "app/app.json"));
    ASSERT_THAT(on_disk, IsOk());
    EXPECT_EQ(FileText(*on_disk), FileText(store_->Get()));
  }
}

TEST_F(AppTest, WakeNeedsARememberedMAC) {
  Sighting("with-mac", "Den", "fp1", "0a:0b:0c:0d:0e:0f");
  Sighting("no-mac", "Attic", "fp2");
  const char* kNever =
      R"({"error":"this computer was never seen on this network, so it can't be woken from here"})"
      "\n";
  // A computer remembered without a MAC, one never seen and a body that is not JSON all get the
  // same 404. The last is not a bad request here, unlike in the settings.
  for (const char* body : {R"({"ID":"no-mac"})", R"({"ID":"unknown"})", "garbage"}) {
    SCOPED_TRACE(body);
    Answer a = Post("/api/wake", body);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, kNever);
  }
  // Only the answer is checked, not that a packet went out.
  EXPECT_EQ(Post("/api/wake", R"({"ID":"with-mac"})").status, 200);
}

TEST_F(AppTest, LocalActionsSayWhetherAHostIsHere) {
  // The whole object is compared, so an extra key beside error would fail too.
  auto expect_error = [&](const Answer& a, int status, std::string_view text) {
    EXPECT_EQ(a.status, status);
    EXPECT_EQ(json::parse(a.body, nullptr, false), json({{"error", text}}));
  };
  expect_error(Get("/api/local/state"), 503, kNotHosting);
  // The loop runs over the application's own list, so an action added there is tested here as
  // well.
  for (std::string_view action : kLocalActions) {
    SCOPED_TRACE(action);
    expect_error(Post("/api/local/" + std::string(action), "{}"), 400, kNotHosting);
  }
  // Names match exactly, case included, and state is not an action to post. No host is here yet,
  // still the answer is 404 and not kNotHosting, so the name is judged before the host is looked
  // for.
  for (const char* action : {"settoken", "APPROVE", "state"}) {
    SCOPED_TRACE(action);
    Answer a = Post(std::string("/api/local/") + action, "{}");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "unknown action\n");
  }
  // With a published host that does not answer.
  std::filesystem::create_directories(tmp_ / "host/public");
  proto::HostInfo info;
  info.ID = "self";
  // The port must not be 0, or the file would count as no host at all. Nothing is expected to
  // listen on port 1, so the host is found but stays silent.
  info.Port = 1;
  info.Fingerprint = "ab";
  // The application is already running when the file appears, so it has to look for the host at
  // the time of a request.
  orvane::testing::WriteFile(tmp_ / "host/public/host-info.json", proto::EncodeHostInfo(info));
  expect_error(Get("/api/local/state"), 503, kHostSilent);
  // Even with a body that is not JSON the silent host is what gets reported.
  expect_error(Post("/api/local/pause", "not json"), 400, kHostSilent);
  // Settings that switch home-network-only still answer ok.
  EXPECT_EQ(Post("/api/settings", R"({"LocalOnly":false})").status, 200);
}

TEST(FindLocalHost, TakesTheNewestFileAndTheFirstFolderOnEqualTimes) {
  orvane::testing::TempDir tmp;
  // The port and the fingerprint tell the folders apart in the result. The time is set last
  // because writing the file would reset it.
  auto write = [&](const std::string& dir, int port, std::filesystem::file_time_type t) {
    std::filesystem::create_directories(tmp / (dir + "/public"));
    proto::HostInfo info;
    info.Port = port;
    info.Fingerprint = dir;
    std::string path = tmp / (dir + "/public/host-info.json");
    orvane::testing::WriteFile(path, proto::EncodeHostInfo(info));
    std::filesystem::last_write_time(path, t);
  };
  auto t0 = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  write("a", 1001, t0);
  write("b", 1002, t0 + std::chrono::minutes(1));
  write("c", 1003, t0 + std::chrono::minutes(1));
  std::vector<std::string> dirs = {tmp / "a", tmp / "b", tmp / "c", tmp / "missing"};
  auto found = FindLocalHost(dirs);
  ASSERT_TRUE(found);
  // Folder a is a minute older and drops out; b and c have equal times, and b comes first in dirs.
  // The missing folder is passed over without an error.
  EXPECT_EQ(found->port, 1002);
  // The newest file is chosen before its port is looked at, so the search does not fall back to b
  // and its port 1002.
  write("a", 0, t0 + std::chrono::minutes(2));  // newest, but no port: no host at all
  EXPECT_FALSE(FindLocalHost(dirs));
  EXPECT_FALSE(FindLocalHost({tmp / "missing"}));
}

}  // namespace
}  // namespace orvane::app
