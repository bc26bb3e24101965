// The application's control of the host on this PC: which host-info.json counts, the admin
// calls over HTTPS pinned to the published fingerprint, the poll and its notifications, and the
// local actions. A scripted admin API over TLS plays the host where the test must see what
// arrives or make it misbehave; a real host plays it where the answers are the point.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "../host/test_host.h"
#include "account/http.h"
#include "account/tls.h"
#include "app/desktop.h"
#include "app_fixture.h"
#include "proto/host_info.h"
#include "recording_shell.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orvane::testing::Eventually;
using testing::Answer;

// The tests write a host-info.json into a temporary host folder, let the application find it and
// poll the host it names, and then look at the application's own HTTP routes, the recorded polls
// and the recorded notifications. ScriptedHost serves set answers from its own thread and
// LocalHostTest collects polls from the application's callback, so each guards its shared data
// with a mutex. A host has to be listening before its port and fingerprint can be published. The
// last two tests call the folder search directly, without an application.
void Publish(const std::string& hostdir, int port, const std::string& fingerprint) {
  // An existing folder is no error here, so a test can publish again to change the port or
  // fingerprint under a running application.
  std::filesystem::create_directories(hostdir + "/public");
  proto::HostInfo info;
  info.ID = "self";
  info.Port = port;
  info.Fingerprint = fingerprint;
  orvane::testing::WriteFile(hostdir + "/public/host-info.json", proto::EncodeHostInfo(info));
}

// An admin API on 127.0.0.1 over TLS that answers what the test sets and keeps what it got.
class ScriptedHost {
 public:
  // One request as it arrived; x_orvane holds the value of its X-Orvane header.
  struct Got {
    std::string method, path, body, x_orvane;
  };
  // Returns only once the server listens, so port and fingerprint can be published at once. If no
  // certificate can be made, the expectation fails, no thread starts and port stays 0.
  explicit ScriptedHost(const std::string& certdir) {
    std::filesystem::create_directories(certdir);
    auto cert = account::OwnCertificate(certdir, "127.0.0.1");
    EXPECT_THAT(cert, IsOk());
    if (!cert) return;
    fingerprint = cert->fingerprint;
    account::ServeOptions so;
    // Port 0 lets the system pick a free port; the listening callback reports which one it was.
    so.port = 0;
    so.cert_pem = cert->cert_pem;
    so.key_pem = cert->key_pem;
    // Runs on the server's side while the test changes the answers, hence the lock. status_
    // applies to the state path too, so a refusal set for an action also makes the polls fail
    // until it is set back.
    so.handler = [this](account::Request& r) {
      account::Response res;
      std::lock_guard lock(mu_);
      got_.push_back({r.method, r.path, r.body, r.headers.Get("X-Orvane")});
      res.status = status_;
      res.body = r.path == "/api/admin/state" ? state_ : answer_;
      return res;
    };
    std::promise<int> bound;
    auto port_future = bound.get_future();
    so.listening = [&bound](int p) { bound.set_value(p); };
    // The options are copied into the thread because the local so ends with the constructor.
    thread_ = std::jthread([this, so, &bound] {
      if (!account::Serve(ctx_, so)) bound.set_value(0);
    });
    // Blocks until the server reports its port; 0 stands for a server that could not start.
    port = port_future.get();
  }
  ~ScriptedHost() {
    // The order matters: cancelling lets Serve return, and assigning an empty jthread then joins
    // the old one. Without the cancel the join would wait for a server that has no reason to stop.
    ctx_.Cancel();
    thread_ = {};
  }
  void SetState(const json& state) { SetStateText(state.dump()); }
  // Takes raw text so that a test can also serve a state that is not JSON.
  void SetStateText(std::string text) {
    std::lock_guard lock(mu_);
    state_ = std::move(text);
  }
  void SetAnswer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  std::vector<Got> Requests() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Searches from the newest request back, since polls of the state keep arriving between a test's
  // own calls. Returns a copy, or nothing if the path was never asked for.
  std::optional<Got> Last(const std::string& path) {
    std::lock_guard lock(mu_);
    for (auto it = got_.rbegin(); it != got_.rend(); ++it)
      if (it->path == path) return *it;
    return std::nullopt;
  }

  std::string fingerprint;
  int port = 0;

 private:
  std::mutex mu_;
  // The default state has no join request and no pairing code, so it causes no notification.
  std::string state_ = R"({"id":"self","joins":[],"pair_code":""})";
  int status_ = 200;
  std::string answer_ = R"({"status":"ok"})";
  std::vector<Got> got_;
  Context ctx_;
  std::jthread thread_;
};

// Runs the application against hostdir_ with a 20 ms poll. Each poll result is appended to polls_
// and each notification goes to shell_, which lets a test wait for polls instead of sleeping for a
// guessed time.
class LocalHostTest : public testing::AppFixture {
 protected:
  void StartApp() {
    AppFixture::StartApp({hostdir_}, nullptr, [this](App& app) {
      app.timing.local_every = 20ms;
      app.SetShell(shell_);
      app.SetOnLocal([this](const LocalState& seen) {
        std::lock_guard lock(mu_);
        polls_.push_back(seen);
      });
    });
  }
  // Asks the application anew on each call, so it can be used inside Eventually.
  json Local() { return json::parse(Get("/api/state").body, nullptr, false)["local"]; }
  size_t Polls() {
    std::lock_guard lock(mu_);
    return polls_.size();
  }
  LocalState LastPoll() {
    std::lock_guard lock(mu_);
    return polls_.empty() ? LocalState{} : polls_.back();
  }
  // Waits until the poll has run twice more: whatever the host showed before is announced.
  void TwoMorePolls() {
    // One more poll would not be enough: it may have asked the host before the test changed the
    // state. The one after it has seen the change.
    size_t n = Polls();
    ASSERT_TRUE(Eventually([&] { return Polls() >= n + 2; }));
  }
  // Returns the texts in the order they were shown and checks the title of each on the way.
  std::vector<std::string> Alerts() {
    std::vector<std::string> out;
    for (const auto& [title, text] : shell_->Notes()) {
      EXPECT_EQ(title, "Orvane Remote");
      out.push_back(text);
    }
    return out;
  }

  // tmp_ belongs to the base class, so it exists before this initialiser runs.
  std::string hostdir_ = tmp_ / "hostdir";
  std::shared_ptr<testing::RecordingShell> shell_ = std::make_shared<testing::RecordingShell>();
  std::mutex mu_;
  std::vector<LocalState> polls_;
};

// The steps build on each other in one running application, so their order counts. Each lists all
// alerts since the start, which catches a missing alert as well as a repeated one.
TEST_F(LocalHostTest, EachJoinAndPairingCodeIsAnnouncedOnce) {
  ScriptedHost host(tmp_ / "cert");
  Publish(hostdir_, host.port, host.fingerprint);
  json state = {
      {"id", "self"}, {"joins", json::array({{{"ID", "j1"}, {"name", "Bo"}}})}, {"pair_code", ""}};
  host.SetState(state);
  StartApp();
  ASSERT_TRUE(Eventually([&] { return Alerts().size() == 1; }));
  EXPECT_EQ(Alerts()[0], kJoinAlert);
  EXPECT_EQ(Local()["running"], true);
  EXPECT_EQ(Local()["info"]["id"], "self");
  // Compared as parsed JSON, so key order and spacing do not matter.
  EXPECT_EQ(json::parse(LastPoll().info), state);

  // A join request counts under "ID" as well as "id". The last step brings j1 back after two
  // states without it, and the total stays at four: an id once announced is remembered even when
  // it leaves the list.
  struct Step {
    const char* name;
    json joins;
    std::string code;
    std::vector<std::string_view> alerts;  // every alert so far
  } steps[] = {
      {"still pending", json::array({{{"ID", "j1"}}}), "", {kJoinAlert}},
      {"a second request, keyed by id",
       json::array({{{"ID", "j1"}}, {{"id", "j2"}}}),
       "",
       {kJoinAlert, kJoinAlert}},
      {"a pairing code", json::array(), "123456", {kJoinAlert, kJoinAlert, kPairAlert}},
      {"the same code", json::array(), "123456", {kJoinAlert, kJoinAlert, kPairAlert}},
      {"a new code", json::array(), "654321", {kJoinAlert, kJoinAlert, kPairAlert, kPairAlert}},
      {"an old request again",
       json::array({{{"ID", "j1"}}}),
       "",
       {kJoinAlert, kJoinAlert, kPairAlert, kPairAlert}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    host.SetState({{"id", "self"}, {"joins", s.joins}, {"pair_code", s.code}});
    // Without this wait, a step that expects no new alert would pass before the application had
    // looked.
    TwoMorePolls();
    EXPECT_THAT(Alerts(), ::testing::ElementsAreArray(s.alerts));
  }
  // Two joins and two codes: the window is brought up once for each alert, and not for repeats.
  EXPECT_EQ(shell_->Shown(), 4);
}

// For each case the test checks both ends: what the page gets back and what reached the host. A
// refusal by the host comes back as status 400 with its trimmed text under "error", even where the
// host itself said 404.
TEST_F(LocalHostTest, ActionsPassThroughAndTheHostsRefusalIsItsText) {
  ScriptedHost host(tmp_ / "cert");
  Publish(hostdir_, host.port, host.fingerprint);
  StartApp();
  struct Case {
    const char* name;
    std::string action, body;
    int host_status;
    std::string host_answer;
    int status;
    std::string answer;
    std::string forwarded;  // the body the host got
  } cases[] = {
      {"approve", "approve", R"({"ID":"j1","KBM":true})", 200, R"({"status":"ok"})", 200,
       R"({"status":"ok"})", R"({"ID":"j1","KBM":true})"},
      {"not JSON is null", "kick", "{not json", 200, R"({"status":"ok"})", 200,
       R"({"status":"ok"})", "null"},
      {"an empty body is null", "endall", "", 200, R"({"status":"ok"})", 200, R"({"status":"ok"})",
       "null"},
      {"refused, trimmed", "perm", R"({"ID":"s1"})", 400, "  no such session \n", 400,
       R"({"error":"no such session"})", R"({"ID":"s1"})"},
      {"the host does not know share", "share", "{}", 404, "unknown action\n", 400,
       R"({"error":"unknown action"})", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.SetAnswer(c.host_status, c.host_answer);
    Answer a = Post("/api/local/" + c.action, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(json::parse(a.body, nullptr, false), json::parse(c.answer));
    // The path is looked up by name because a poll may have come in after the action.
    auto got = host.Last("/api/admin/" + c.action);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->method, "POST");
    EXPECT_EQ(got->body, c.forwarded);
    EXPECT_EQ(got->x_orvane, "1");
  }
  // Actions outside the set never reach the host; settoken is the application's own.
  for (const char* action : {"settoken", "signin", "Approve", "state"}) {
    SCOPED_TRACE(action);
    Answer a = Post(std::string("/api/local/") + action, R"({"Token":"x"})");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "unknown action\n");
  }
  // "state" was refused above as an action too, but it is left out here: the poll itself reads
  // /api/admin/state, so that path does appear among the requests.
  for (const auto& g : host.Requests()) {
    EXPECT_THAT(g.path, ::testing::Not(::testing::AnyOf("/api/admin/settoken", "/api/admin/signin",
                                                        "/api/admin/Approve")));
  }
  // The state route passes the host's bytes.
  host.SetAnswer(200, "{}");
  // The status had to be set back to 200 first, since the last case left 404 and the scripted host
  // uses it for the state as well.
  host.SetStateText(R"({"id":"self","name":"Desk <b>"})");
  Answer st = Get("/api/local/state");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.Header("Content-Type"), "application/json");
  // Compared as text, so parsing and writing the state again would show, for instance in an
  // escaped "<".
  EXPECT_EQ(st.body, R"({"id":"self","name":"Desk <b>"})");
}

// One application lives through all the stages, and each change reaches it only through the host's
// answers or the published file. The waits are needed because the state it shows follows at the
// next poll.
TEST_F(LocalHostTest, AHostThatIsGoneChangedOrGarbledShowsAsSuch) {
  auto host = std::make_unique<ScriptedHost>(tmp_ / "cert");
  Publish(hostdir_, host->port, host->fingerprint);
  StartApp();
  ASSERT_TRUE(Eventually([&] { return Local()["running"] == true; }));

  // Garbage for a state: the host runs, nothing is known of it.
  host->SetStateText("<html>oops</html>");
  ASSERT_TRUE(Eventually([&] { return !Local().contains("info"); }));
  EXPECT_EQ(Local()["running"], true);

  // Restarted with a new certificate the file does not name: not a certificate message.
  int old_port = host->port;
  // The old server is stopped before its certificate folder is deleted, and the folder is deleted
  // so that the new host cannot pick up the old certificate.
  host.reset();
  std::filesystem::remove_all(tmp_ / "cert");
  host = std::make_unique<ScriptedHost>(tmp_ / "cert");
  // The port is the right one but the fingerprint is not that of the new certificate, so the
  // connection itself works and only the pin fails.
  Publish(hostdir_, host->port, std::string(64, 'a'));
  (void)old_port;
  // Compared as a whole object: no info from the earlier host may remain beside running.
  ASSERT_TRUE(Eventually([&] { return Local() == json({{"running", false}}); }));
  auto error_of = [](const Answer& a) {
    return json::parse(a.body, nullptr, false).value("error", "");
  };
  Answer st = Get("/api/local/state");
  EXPECT_EQ(st.status, 503);
  EXPECT_EQ(error_of(st), kHostSilent);
  EXPECT_EQ(error_of(Post("/api/local/pause", "{}")), kHostSilent);
  // The fingerprint is checked before a request is sent, so a host with the wrong certificate sees
  // none, neither from the polls nor from the two calls above.
  EXPECT_TRUE(host->Requests().empty());

  // Gone: port 0 in the newest file.
  Publish(hostdir_, 0, host->fingerprint);
  st = Get("/api/local/state");
  EXPECT_EQ(st.status, 503);
  EXPECT_EQ(error_of(st), kNotHosting);
  // Back with the right fingerprint: found at the next poll.
  Publish(hostdir_, host->port, host->fingerprint);
  ASSERT_TRUE(Eventually([&] { return Local()["running"] == true; }));
}

// Here the host's own code answers, so the test can check effects in its configuration as well as
// replies.
TEST_F(LocalHostTest, TheRealHostAnswersThroughTheApplication) {
  orvane::testing::TestHost t;
  int port = t.Start();
  ASSERT_NE(port, 0);
  Publish(hostdir_, port, t.tls.fingerprint);
  StartApp();
  ASSERT_TRUE(Eventually([&] { return Local()["running"] == true; }));
  EXPECT_EQ(Local()["info"]["id"], t.HostID());
  EXPECT_EQ(Local()["info"]["name"], "Desk");

  Answer paused = Post("/api/local/pause", "");
  EXPECT_EQ(paused.status, 200) << paused.body;
  {
    // The configuration is its own lock; the host's threads use it while the test reads.
    std::lock_guard lock(*t.host->Cfg);
    EXPECT_TRUE(t.host->Cfg->Paused);
  }
  // The host has already paused, but the application shows it only after its next poll.
  ASSERT_TRUE(Eventually([&] { return Local()["info"]["paused"] == true; }));
  // The host's own refusal, as text.
  Answer bad = Post("/api/local/approve", R"({"ID":"nobody"})");
  EXPECT_EQ(bad.status, 400);
  // Only the presence of a text is checked, because the wording is the host's.
  EXPECT_FALSE(json::parse(bad.body, nullptr, false).value("error", "").empty()) << bad.body;
  // Home-network-only asks the host for the matching mode.
  for (auto [local_only, mode] : {std::pair{false, "remote"}, {true, "local"}}) {
    SCOPED_TRACE(mode);
    std::string body = json{{"LocalOnly", local_only}}.dump();
    EXPECT_EQ(Post("/api/settings", body).status, 200);
    // Taken after the reply and released at the end of each pass, so the lock is not held while
    // the host handles the next request.
    std::lock_guard lock(*t.host->Cfg);
    EXPECT_EQ(t.host->Cfg->Mode, mode);
  }
}

// The newest file decides alone. b, stamped one minute after a, is cut short, so the search finds
// nothing although a is valid; once a is stamped at two minutes, it is the newest and is used.
TEST(FindLocalHost, ADamagedNewestFileMeansNoHostUntilANewerOneComes) {
  orvane::testing::TempDir tmp;
  auto t0 = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  // Sets the time by hand, as files written in quick succession could carry the same one. It must
  // follow the write, which would set the time anew.
  auto stamp = [&](const std::string& dir, std::filesystem::file_time_type t) {
    std::filesystem::last_write_time(tmp / (dir + "/public/host-info.json"), t);
  };
  std::vector<std::string> dirs = {tmp / "a", tmp / "b"};
  Publish(tmp / "a", 1001, "fa");
  stamp("a", t0);
  Publish(tmp / "b", 1002, "fb");
  orvane::testing::WriteFile(tmp / "b/public/host-info.json", "{\"Port\": 10");
  stamp("b", t0 + 1min);
  EXPECT_FALSE(FindLocalHost(dirs));  // the older valid file is not tried
  Publish(tmp / "a", 1001, "fa");
  stamp("a", t0 + 2min);
  auto found = FindLocalHost(dirs);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->port, 1001);
  EXPECT_EQ(found->fingerprint, "fa");
}

TEST(HostDirs, TheServiceFolderThenTheUsersOrTheVariableAlone) {
  struct Env {
    const char* name;
    const char* value;  // null: unset
  };
  // Sets or unsets the variables, runs fn, then puts the old values back, including those that
  // were not set. The expectations inside fn do not throw, so a failed one still reaches the
  // restoring loop.
  auto with = [](std::vector<Env> env, auto fn) {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const auto& e : env) {
      // The old value is copied before setenv, which may invalidate the pointer from getenv.
      const char* old = std::getenv(e.name);
      saved.emplace_back(e.name, old ? std::optional<std::string>(old) : std::nullopt);
      if (e.value)
        ::setenv(e.name, e.value, 1);
      else
        ::unsetenv(e.name);
    }
    fn();
    for (const auto& [k, v] : saved) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  };
  using Dirs = std::vector<std::string>;
  with({{"ORVANE_REMOTE_HOSTDIR", nullptr}, {"XDG_CONFIG_HOME", "/home/ann/.cfg"}}, [] {
    EXPECT_EQ(HostDirs(), (Dirs{"/var/lib/orvane-remote", "/home/ann/.cfg/OrvaneRemote"}));
  });
  // A variable set to an empty text counts as unset and gives the same two folders.
  with({{"ORVANE_REMOTE_HOSTDIR", ""}, {"XDG_CONFIG_HOME", "/home/ann/.cfg"}}, [] {
    EXPECT_EQ(HostDirs(), (Dirs{"/var/lib/orvane-remote", "/home/ann/.cfg/OrvaneRemote"}));
  });
  with({{"ORVANE_REMOTE_HOSTDIR", "/tmp/h"}}, [] { EXPECT_EQ(HostDirs(), (Dirs{"/tmp/h"})); });
}

}  // namespace
}  // namespace orvane::app
