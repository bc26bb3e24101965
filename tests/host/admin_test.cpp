// The local admin API over real HTTPS: the state, every action's answers and texts, the
// settings table's edges, failed saves, and who may use it at all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "host/person.h"
#include "host/test_host.h"
#include "support/eventually.h"
#include "support/matchers.h"

namespace orvane::host {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Fetch;
using testing::FetchOptions;
using testing::HTTPAnswer;
using testing::ReadFile;
using testing::TestHost;
using testing::Viewer;

// A failed fetch is recorded as a test failure and turned into an empty HTTPAnswer, so the
// caller's own checks fail too instead of reading through an empty result. EXPECT is used because
// gtest's ASSERT macros only work in functions that return void.
HTTPAnswer Post(int port, const std::string& action, const std::string& body) {
  FetchOptions opt;
  opt.method = "POST";
  opt.headers = {{"X-Orvane", "1"}, {"Content-Type", "application/json"}};
  opt.body = body;
  auto a = Fetch(port, "/api/admin/" + action, opt);
  EXPECT_THAT(a, IsOk());
  return a ? *a : HTTPAnswer{};
}
// For bodies built as JSON values. Bodies that must go out byte for byte, such as "not json", use
// the string overload above.
HTTPAnswer Post(int port, const std::string& action, const Json& body) {
  return Post(port, action, body.dump());
}
// Gives an empty object on a failed fetch or any status but 200, so a lookup like
// State(port)["paused"] yields null and the caller's comparison fails. Parsing runs with
// exceptions off, so malformed text comes back as a discarded value rather than a throw.
Json State(int port) {
  auto a = Fetch(port, "/api/admin/state");
  EXPECT_THAT(a, IsOk());
  if (!a || a->status != 200) return Json::object();
  return Json::parse(a->body, nullptr, false);
}
// The newline belongs to the answer: bodies are compared whole, so leaving it out would fail every
// row that expects success.
const std::string kOK = "{\"status\":\"ok\"}\n";

// The rows form one running script against a single host, not independent cases. Each check sees
// what earlier rows left behind: 60 from the first row is still expected after the string "90" is
// passed over, and 144 must survive the refused 61. Moving or removing a row can break the ones
// after it.
TEST(AdminSettings, EveryEdgeOfTheTableAndPartialApplication) {
  // Two monitors set the edge for start_monitor in the table: 0 to 2 is the range in play, so 2 is
  // taken while 3 and -1 are refused.
  TestHost t({proto::Monitor{0, "DP-1", "GPU", 0, 0, 0, 0, 1920, 1080, 100, true},
              proto::Monitor{1, "DP-2", "GPU", 0, 1, 1920, 0, 1920, 1080, 100, false}});
  int port = t.Start();
  ASSERT_NE(port, 0);
  // Runs the given function under the configuration's lock, since the server works on the same
  // object from its side. The auto return type hands back a copy, so the result stays valid after
  // the lock is released.
  auto cfg = [&](auto field) {
    std::lock_guard lock(*t.host->Cfg);
    return field(*t.host->Cfg);
  };
  struct Case {
    std::string body;  // the request body as sent
    int status;
    std::string answer;
    // May be nullptr, in which case only the status and the answer are checked for that row.
    std::function<bool(const config::Config&)> holds;  // checked on the configuration after
  } cases[] = {
      // Values before the refused one stay, the refused one and later ones are not taken.
      {R"({"Settings":{"fps":60,"port":80}})", 400, "bad port\n",
       [](auto& c) { return c.FPS == 60 && c.Port == 0; }},
      {R"({"Settings":{"fps":"90"}})", 200, kOK, [](auto& c) { return c.FPS == 60; }},
      {R"({"settings":{"FPS":144}})", 200, kOK, [](auto& c) { return c.FPS == 144; }},
      {R"({"Settings":{"fps":61}})", 400, "FPS must be 30, 60, 90, 120, 144 or 240\n",
       [](auto& c) { return c.FPS == 144; }},
      {R"({"Settings":{"bitrate_kbps":999}})", 400, "bandwidth must be 1-150 Mbit/s\n",
       [](auto& c) { return c.BitrateK != 999; }},
      {R"({"Settings":{"bitrate_kbps":150000.9}})", 200, kOK,
       [](auto& c) { return c.BitrateK == 150000; }},
      {R"({"Settings":{"bitrate_kbps":150001}})", 400, "bandwidth must be 1-150 Mbit/s\n",
       [](auto& c) { return c.BitrateK == 150000; }},
      {R"({"Settings":{"bitrate_kbps":1000}})", 200, kOK,
       [](auto& c) { return c.BitrateK == 1000; }},
      {R"({"Settings":{"bitrate_kbps":1e300}})", 400, "bandwidth must be 1-150 Mbit/s\n",
       [](auto& c) { return c.BitrateK == 1000; }},
      {R"({"Settings":{"max_height":1081}})", 400, "bad resolution\n", nullptr},
      {R"({"Settings":{"max_height":0}})", 200, kOK, [](auto& c) { return c.MaxHeight == 0; }},
      {R"({"Settings":{"start_monitor":2}})", 200, kOK, [](auto& c) { return c.StartMon == 2; }},
      {R"({"Settings":{"start_monitor":3}})", 400, "no such monitor\n",
       [](auto& c) { return c.StartMon == 2; }},
      {R"({"Settings":{"start_monitor":-1}})", 400, "no such monitor\n", nullptr},
      {R"({"Settings":{"codec":"vp8"}})", 400, "bad codec\n", nullptr},
      {R"({"Settings":{"encoder":"qsv"}})", 400, "bad encoder\n", nullptr},
      {R"({"Settings":{"mode":"public"}})", 400, "bad mode\n", nullptr},
      {R"({"Settings":{"no_audio":1,"show_bar":true}})", 200, kOK,
       [](auto& c) { return !c.NoAudio && c.ShowBar; }},
      {R"({"Settings":{"name":"  Den  "}})", 200, kOK, [](auto& c) { return c.Name == "Den"; }},
      {R"({"Settings":{"name":")" + std::string(41, 'n') + R"("}})", 400, "name: 1-40 characters\n",
       [](auto& c) { return c.Name == "Den"; }},
      {R"({"Settings":{"name":"   "}})", 400, "name: 1-40 characters\n", nullptr},
      {R"({"Settings":{"port":65000}})", 200, kOK, [](auto& c) { return c.Port == 65000; }},
      {R"({"Settings":{"port":1023}})", 400, "bad port\n", nullptr},
      {R"({"Settings":{"udp_from":64980}})", 200, kOK,
       [](auto& c) {
         // The range is 50 ports counted inclusively: 64980 + 49 = 65029. One step higher, 64981
         // would end at 65030, and the next row shows it refused with the old start kept.
         return c.UDPPorts == std::array<int, 2>{64980, 65029};
       }},
      {R"({"Settings":{"udp_from":64981}})", 400, "bad UDP range\n",
       [](auto& c) { return c.UDPPorts[0] == 64980; }},
      // Bodies that do not decode change nothing and are no error.
      {"not json", 200, kOK, nullptr},
      {R"({"Settings":{"fps":30},"pad":")" + std::string(4096, 'x') + "\"}", 200, kOK,
       [](auto& c) { return c.FPS == 144; }},
      {R"({"Settings":[1,2]})", 200, kOK, nullptr},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because one body carries 4096 bytes of padding that would swamp a
    // failure message.
    SCOPED_TRACE(c.body.substr(0, 80));
    HTTPAnswer a = Post(port, "settings", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    // An empty std::function is false here; calling it would throw std::bad_function_call.
    if (c.holds) {
      EXPECT_TRUE(cfg(c.holds));
    }
  }
  // What was accepted is on disk too.
  auto file = Json::parse(ReadFile(t.dir / "host.json"), nullptr, false);
  // 144 comes from the third row. The later 61 was refused, and the 30 sat in the padded body that
  // is answered ok without being taken.
  EXPECT_EQ(file["fps"], 144);
  // The parentheses keep the comma inside the braces from being read as a macro argument
  // separator.
  EXPECT_EQ(file["udp_ports"], (Json{64980, 65029}));
  // The same table refuses a viewer's quality values: one copy of the rules.
  EXPECT_EQ(t.host->checkSettings(Json{{"bitrate_kbps", 999}}).error().message(),
            "bandwidth must be 1-150 Mbit/s");
}

// Rows run in order on one host, and the checks after the loop rely on their sum: the accepted
// mode, codec and last rename must still stand once all the refused and no-effect actions have
// gone by. Actions aimed at unknown IDs split into two kinds: kick, forget and uninvite answer ok,
// while approve, deny and perm answer 400.
TEST(AdminActions, AnswersAndTextsOfEveryAction) {
  TestHost t;
  int port = t.Start();
  ASSERT_NE(port, 0);
  struct Case {
    std::string action;
    Json body;
    int status;
    std::string answer;  // exact when it does not start with '{'
  } cases[] = {
      {"nosuch", Json::object(), 404, "unknown action\n"},
      {"mode", {{"Mode", "public"}}, 400, "bad mode\n"},
      {"mode", {{"mode", "remote"}}, 200, kOK},
      {"codec", {{"Mode", "vp9"}}, 400, "bad codec\n"},
      {"codec", {{"Mode", "av1"}}, 200, kOK},
      {"rename", {{"Name", std::string(41, 'x')}}, 200, kOK},
      {"rename", {{"Name", "  Study  "}}, 200, kOK},
      {"kick", {{"ID", "deadbeef"}}, 200, kOK},
      {"forget", {{"ID", "nobody"}}, 200, kOK},
      {"cancelpair", Json::object(), 200, kOK},
      {"endall", Json::object(), 200, kOK},
      {"restart", Json::object(), 400,
       "restart Orvane Remote by hand (not running as a service)\n"},
      {"settoken", {{"Email", "ann@example.com"}}, 400, "need email and token\n"},
      {"settoken", {{"Email", "ann.example.com"}, {"Token", "t"}}, 400, "need email and token\n"},
      {"settoken",
       {{"Email", "a@b.c"},
        {"Token", "t"},
        {"Key", "host-k"},
        {"URL", "http://accounts.example.com"}},
       400,
       "the sign-in service must use https\n"},
      {"settoken",
       {{"Email", "a@b.c"}, {"Token", "t"}, {"Key", "host-k"}, {"URL", "http://evil@127.0.0.1"}},
       400,
       "the sign-in service must use https\n"},
      {"approve", {{"ID", "00000000"}}, 400, "that request is gone\n"},
      {"deny", {{"ID", "00000000"}}, 400, "that request is gone\n"},
      {"perm", {{"ID", "00000000"}}, 400, "no such session\n"},
      {"uninvite", {{"ID", "00000000"}}, 200, kOK},
      {"support", Json::object(), 404, "unknown action\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.body.dump());
    HTTPAnswer a = Post(port, c.action, c.body);
    EXPECT_EQ(a.status, c.status);
    // Compared whole in every row, the JSON answers included.
    EXPECT_EQ(a.body, c.answer);
  }
  std::lock_guard lock(*t.host->Cfg);
  EXPECT_EQ(t.host->Cfg->Mode, "remote");
  EXPECT_EQ(t.host->Cfg->Codec, "av1");
  // "  Study  " is stored trimmed, and it replaces whatever the 41-character rename before it
  // left.
  EXPECT_EQ(t.host->Cfg->Name, "Study");
  std::string log = t.SessionsLog();
  EXPECT_NE(log.find("mode set to remote"), std::string::npos);
  EXPECT_NE(log.find("codec set to av1 (restart the host to use it)"), std::string::npos);
}

TEST(AdminActions, SetTokenTakesKeyAndAddressOnlyFromTheApp) {
  TestHost t;
  int port = t.Start();
  ASSERT_NE(port, 0);
  // The starting address is read from the host instead of written out here, so the test holds
  // whatever the default is.
  std::string url_before;
  {
    std::lock_guard lock(*t.host->Cfg);
    url_before = t.host->Cfg->AccountURL;
  }
  // Not a host key: key, address and mode stay.
  Post(port, "settoken",
       Json{{"Email", "Ann@Example.com"},
            {"Token", "t1"},
            {"Key", "k"},
            {"URL", "https://acct.example.com/"}});
  {
    // The inner block releases the lock before the next Post, whose handling changes this same
    // configuration.
    std::lock_guard lock(*t.host->Cfg);
    EXPECT_EQ(t.host->Cfg->Mode, "local");
    EXPECT_EQ(t.host->Cfg->AccountKey, "");
    EXPECT_EQ(t.host->Cfg->AccountURL, url_before);
  }
  // A host key with a private plain address: taken, trailing slashes cut, mode remote.
  Post(port, "settoken",
       Json{{"Email", "a@b.c"},
            {"Token", "t2"},
            {"Key", "host-abc"},
            {"URL", "http://10.1.2.3:8199//"}});
  // Declared after the host, so it is destroyed first and the mutex is free again before the host
  // is torn down.
  std::lock_guard lock(*t.host->Cfg);
  EXPECT_EQ(t.host->Cfg->Mode, "remote");
  EXPECT_EQ(t.host->Cfg->AccountKey, "host-abc");
  EXPECT_EQ(t.host->Cfg->AccountURL, "http://10.1.2.3:8199");
}

TEST(AdminState, EveryKeyWithASessionView) {
  TestHost t;
  int port = t.Start();
  ASSERT_NE(port, 0);
  Viewer v(port);
  // The key is paired before Auth, so the viewer is admitted at once and "ready" is its first
  // message. Waiting for that message ensures the session exists before the state is read.
  t.host->addPaired(v.key.Public(), "Laptop");
  v.Auth("Laptop");
  ASSERT_EQ(v.Next()["t"], "ready");
  Json s = State(port);
  for (const char* key : {"name",
                          "id",
                          "mode",
                          "port",
                          "fingerprint",
                          "monitors",
                          "sessions",
                          "paired",
                          "account_trusted",
                          "codec",
                          "joins",
                          "invites",
                          "support_waiting",
                          "support_tokens",
                          "gate_ips",
                          "udp_ports",
                          "account_email",
                          "account_url",
                          "signed_in",
                          "pair_code",
                          "pair_name",
                          "pair_left",
                          "lan",
                          "paused",
                          "encoder",
                          "bitrate_kbps",
                          "fps",
                          "max_height",
                          "start_monitor",
                          "encoders",
                          "pads_ready",
                          "no_audio",
                          "show_bar",
                          "can_restart",
                          "running_codec"}) {
    // Must run before the lookups below: operator[] on a non-const Json inserts a null for a
    // missing key, after which contains would be true.
    EXPECT_TRUE(s.contains(key)) << key;
  }
  EXPECT_EQ(s["name"], "Desk");
  EXPECT_EQ(s["monitors"].size(), 1u);
  EXPECT_EQ(s["udp_ports"].size(), 2u);
  EXPECT_EQ(s["can_restart"], false);
  EXPECT_EQ(s["running_codec"], t.host->media.runMime);
  // ASSERT, because the next line indexes the first session and must not run on an empty list.
  ASSERT_EQ(s["sessions"].size(), 1u);
  const Json& sv = s["sessions"][0];
  EXPECT_EQ(sv["Device"], "Laptop");
  EXPECT_EQ(sv["IP"], "127.0.0.1");
  EXPECT_EQ(sv["Perm"], "keyboard + mouse + pad 1");
  EXPECT_EQ(sv["Guest"], false);
  EXPECT_EQ(sv["KBM"], true);
  EXPECT_EQ(sv["Pad"], 1);
  EXPECT_EQ(sv["Email"], "");
  EXPECT_TRUE(sv["Monitors"].is_null());
  // The start time varies from run to run, so only its format is checked.
  EXPECT_TRUE(ParseTime(sv["Started"].get<std::string>()).has_value());
  EXPECT_EQ(s["paired"][0]["name"], "Laptop");
}

// A save that fails is answered 500 with its error; the change stays in memory.
TEST(AdminActions, AFailedSaveIsReported) {
  TestHost t;
  int port = t.Start();
  ASSERT_NE(port, 0);
  // host.json replaced by a folder that is not empty: the save's rename fails, even as root.
  std::filesystem::path file = t.dir / "host.json";
  // The plain file has to go first, as a folder cannot be created beneath it.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "blocked");
  // One body serves all five actions, though only mode is given a field it needs. Getting 500 from
  // uninvite and forget without an ID shows that they save even when there is nothing to remove.
  for (const auto& action : {"pause", "uninvite", "forget", "invite", "mode"}) {
    SCOPED_TRACE(action);
    HTTPAnswer a = Post(port, action, Json{{"Mode", "local"}});
    EXPECT_EQ(a.status, 500);
    EXPECT_NE(a.body.find("save"), std::string::npos) << a.body;
  }
  // The pause in the loop was answered 500, yet it is in force.
  EXPECT_EQ(State(port)["paused"], true);
  HTTPAnswer s = Post(port, "settings", Json{{"Settings", {{"fps", 30}}}});
  EXPECT_EQ(s.status, 500);
  std::lock_guard lock(*t.host->Cfg);
  EXPECT_EQ(t.host->Cfg->FPS, 30);
}

// Access depends on which user owns the calling process, so the requests go through a separate
// curl that can run under another user ID. Fetch would always call as the test itself.
TEST(AdminGuard, OnlyThePersonAtThisPC) {
  TestHost t;
  int port = t.Start();
  ASSERT_NE(port, 0);
  // Returns the body, a space and the status code, hence "unknown action\n 404". Prefix words are
  // joined unquoted into a shell command, so they must need no quoting. Shell errors are folded
  // into the output, so a missing tool shows up in the failed comparison.
  auto curl = [&](std::vector<std::string> prefix, const std::string& method,
                  const std::string& path) {
    std::string cmd;
    for (auto& p : prefix) cmd += p + " ";
    cmd += "curl -sk -o - -w ' %{http_code}' -X " + method +
           " -H 'X-Orvane: 1' https://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      pclose(p);
    }
    return out;
  };
  // Dropping the supplementary groups as well leaves the child none of root's group rights.
  // Switching IDs this way needs root.
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  // The test runs as root, which counts as the person here.
  EXPECT_EQ(curl({}, "GET", "/api/admin/state").substr(0, 1), "{");
  // An unknown action shows that the caller got past the guard without changing anything on the
  // host.
  EXPECT_EQ(curl({}, "POST", "/api/admin/nosuch"), "unknown action\n 404");
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/admin/state"},
                                                        {"POST", "/api/admin/pause"},
                                                        {"POST", "/api/admin/approve"}}) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(curl(nobody, method, path), std::string(kNotThePerson) + "\n 403");
  }
  // Confirms that the refused pause had no effect, beyond being answered 403.
  std::lock_guard lock(*t.host->Cfg);
  EXPECT_FALSE(t.host->Cfg->Paused);
}

TEST(AdminActions, PauseResumeAndForgetEndSessions) {
  TestHost t;
  int port = t.Start();
  ASSERT_NE(port, 0);
  // Pairs a new viewer and waits until it is admitted. The caller keeps the returned pointer,
  // which holds the connection open so that the later goodbye can be read from it.
  auto admitted = [&](const std::string& name) {
    auto v = std::make_unique<Viewer>(port);
    t.host->addPaired(v->key.Public(), name);
    v->Auth(name);
    EXPECT_EQ(v->Next()["t"], "ready");
    return v;
  };
  // Reads exactly one message, so the goodbye must be the first thing sent to the viewer after
  // "ready".
  auto bye = [](Viewer& v) {
    Json m = v.Next();
    return m["t"] == "bye" ? m.dump() : "not bye: " + m.dump();
  };
  auto a = admitted("Laptop");
  EXPECT_EQ(Post(port, "pause", Json::object()).body, kOK);
  EXPECT_NE(bye(*a).find("hosting was switched off on this PC"), std::string::npos);
  EXPECT_EQ(State(port)["paused"], true);
  // This viewer's key is not paired here, yet the reply is about hosting being off, so that check
  // comes ahead of pairing.
  Viewer refused(port);
  refused.Auth("Laptop");
  EXPECT_EQ(refused.Next(), (Json{{"t", "error"}, {"error", "Hosting is switched off on Desk."}}));
  EXPECT_EQ(Post(port, "resume", Json::object()).body, kOK);
  EXPECT_EQ(State(port)["paused"], false);

  auto b = admitted("Phone");
  // Index 1 is Phone, because Laptop was paired first and pausing ended its session without
  // unpairing it.
  std::string id = State(port)["paired"][1]["id"];
  EXPECT_EQ(Post(port, "forget", Json{{"ID", id}}).body, kOK);
  EXPECT_NE(bye(*b).find("device removed on the host"), std::string::npos);
  EXPECT_EQ(State(port)["paired"].size(), 1u);
  auto c = admitted("Tablet");
  // Laptop and Phone have already been ended, so Tablet is expected to be the first session.
  // Session entries spell the key "ID", paired entries "id".
  std::string sid = State(port)["sessions"][0]["ID"];
  EXPECT_EQ(Post(port, "kick", Json{{"ID", sid}}).body, kOK);
  EXPECT_NE(bye(*c).find("ended on the host"), std::string::npos);
  std::string log = t.SessionsLog();
  EXPECT_NE(log.find("hosting off"), std::string::npos);
  EXPECT_NE(log.find("hosting on"), std::string::npos);
  // Read at the end, after pause, resume and forget, so the file must hold the resumed state and
  // not the earlier pause.
  auto file = Json::parse(ReadFile(t.dir / "host.json"), nullptr, false);
  EXPECT_EQ(file["paused"], false);
}

}  // namespace
}  // namespace orvane::host
