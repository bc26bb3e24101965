// The real orvane-remote binary: mode dispatch, start-up on a virtual display, files on disk,
// the interrupt, and the failures that stop a start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "host/test_host.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/host_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::HostProcess;
using testing::ReadFile;
using testing::TempDir;

TEST(HostBinary, StartsOnADisplayAndStopsCleanlyOnInterrupt) {
  testing::Xvfb x;
  ASSERT_TRUE(x.ok());
  TempDir dir;
  std::string data = dir / "data";
  // The host listens on its configured port: a free one, so parallel tests never collide.
  int port = testing::FreePort();
  ASSERT_GT(port, 0);
  std::filesystem::create_directories(data);
  testing::WriteFile(data + "/host.json", "{\"port\": " + std::to_string(port) + "}");
  HostProcess host({"host", "--data", data, "--input=fake"}, {x.env()});
  ASSERT_TRUE(host.WaitForOutput("panic hotkey: Ctrl+Alt+Shift+Q ends every session", 20s))
      << host.Output();
  std::string out = host.Output();
  EXPECT_NE(out.find("input: FAKE (nothing is injected)"), std::string::npos);
  EXPECT_NE(out.find("monitor 0: "), std::string::npos);
  EXPECT_NE(out.find(" 1280x720 at 0,0 (100%) on X display "), std::string::npos) << out;
  EXPECT_NE(out.find("(local mode) on https://localhost:" + std::to_string(port)),
            std::string::npos);
  std::string cert = ReadFile(data + "/cert.pem");
  EXPECT_NE(cert.find("BEGIN CERTIFICATE"), std::string::npos);
  for (const char* f : {"host.json", "cert.pem", "key.pem", "sessions.log"}) {
    struct stat st {};
    ASSERT_EQ(::stat((data + "/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  auto fp = out.find("certificate fingerprint ");
  ASSERT_NE(fp, std::string::npos);
  std::string fingerprint = out.substr(fp + 24, 64);
  host.Signal(SIGINT);
  EXPECT_EQ(host.Wait(10s), 0) << host.Output();

  // A second start keeps the identity; --logfile sends the log to host.log.
  HostProcess again({"host", "-data=" + data, "-input", "fake", "-logfile"}, {x.env()});
  for (int i = 0; i < 200 && ReadFile(data + "/host.log").find("panic hotkey") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(50ms);
  std::string log = ReadFile(data + "/host.log");
  EXPECT_NE(log.find("certificate fingerprint " + fingerprint), std::string::npos) << log;
  EXPECT_EQ(again.Output(), "");
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait(10s), 0);
}

TEST(HostBinary, FailedStartsEndWithStatusOne) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string text;
  } cases[] = {
      {{"host", "--data", dir / "a", "--input=fake"}, {"DISPLAY=:999999"}, "no monitors: "},
      {{"host", "--bogus"}, {}, "flag provided but not defined: -bogus\nUsage of host:\n"},
      {{"host", "-h"}, {}, "Usage of host:\n  -data string\n"},
      {{"host", "--data", dir / "bad"}, {}, "host.json: invalid JSON"},
  };
  std::filesystem::create_directories(dir / "bad");
  testing::WriteFile(dir / "bad/host.json", "{\"port\": ");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HostProcess child(c.args, c.env);
    EXPECT_EQ(child.Wait(20s), 1) << child.Output();
    EXPECT_NE(child.Output().find(c.text), std::string::npos) << child.Output();
  }
  EXPECT_EQ(ReadFile(dir / "bad/host.json"), "{\"port\": ");
}

TEST(HostBinary, ModeWordsAndViewerOptions) {
  // The viewer application starts in a settings folder of the test, and the desktop's browser
  // is a stand-in that keeps the start address it was given.
  TempDir dir;
  std::string bin = dir / "bin", opened = dir / "opened";
  std::filesystem::create_directories(bin);
  // Chromium's application window where there is one, else the desktop's browser: both keep
  // the address.
  for (const char* name : {"chromium", "xdg-open"}) {
    testing::WriteFile(bin + "/" + name,
                       "#!/bin/sh\nprintf '%s' \"${1#--app=}\" > " + opened + "\n");
    ::chmod((bin + "/" + name).c_str(), 0755);
  }
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (dir / "config"),
                                  "PATH=" + bin + ":" + std::getenv("PATH")};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
    std::string settings;  // the application runs with app.json in this folder until stopped
  } cases[] = {
      // Not a mode: the viewer, whose parser ignores plain arguments.
      {{"Host"}, 0, "", "OrvaneRemote/app"},
      {{"-tray", "--profile=test"}, 0, "", "OrvaneRemote/app-test"},
      {{"-nope"}, 2, "flag provided but not defined: -nope\nUsage of orvane-remote:\n", ""},
      {{"-h"},
       0,
       "  -account string\n    \tsign-in service address (overrides the setting once)\n",
       ""},
      {{"--debug=maybe"}, 2, "invalid boolean value \"maybe\" for -debug", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::filesystem::remove(opened);
    HostProcess child(c.args, env);
    if (!c.settings.empty()) {
      EXPECT_TRUE(testing::Eventually([&] { return !ReadFile(opened).empty(); }, 30s))
          << child.Output();
      EXPECT_THAT(ReadFile(opened), ::testing::StartsWith("http://127.0.0.1:"));
      EXPECT_TRUE(std::filesystem::exists(dir / ("config/" + c.settings + "/app.json")));
      child.Signal(SIGTERM);
    }
    EXPECT_EQ(child.Wait(10s), c.status) << child.Output();
    EXPECT_NE(child.Output().find(c.text), std::string::npos) << child.Output();
  }
}

// The restart action: only a host under the service has the hook; there the answer comes
// first, the sessions end with "the host restarts", and 300 ms later the program exits with
// status 3 for the service to start it again.
TEST(HostBinary, RestartOnlyUnderTheServiceAndThenWithStatusThree) {
  testing::Xvfb x;
  ASSERT_TRUE(x.ok());
  TempDir dir;
  auto start = [&](const std::string& name, bool service) {
    std::string data = dir / name;
    int port = testing::FreePort();
    std::filesystem::create_directories(data);
    testing::WriteFile(data + "/host.json", "{\"port\": " + std::to_string(port) + "}");
    std::vector<std::string> args = {"host", "--data", data, "--input=fake"};
    if (service) args.push_back("--service");
    auto host = std::make_unique<HostProcess>(args, std::vector<std::string>{x.env()});
    EXPECT_TRUE(host->WaitForOutput("panic hotkey", 20s)) << host->Output();
    return std::make_pair(std::move(host), port);
  };
  testing::FetchOptions post;
  post.method = "POST";
  post.headers = {{"X-Orvane", "1"}};
  auto state = [](int port) {
    auto a = testing::Fetch(port, "/api/admin/state");
    return a ? Json::parse(a->body, nullptr, false) : Json();
  };

  auto [plain, plain_port] = start("plain", false);
  EXPECT_EQ(state(plain_port)["can_restart"], false);
  auto refused = testing::Fetch(plain_port, "/api/admin/restart", post);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "restart Orvane Remote by hand (not running as a service)\n");
  EXPECT_EQ(plain->Wait(500ms), -1);  // still running
  plain->Signal(SIGINT);
  EXPECT_EQ(plain->Wait(10s), 0);

  auto [svc, port] = start("svc", true);
  EXPECT_EQ(state(port)["can_restart"], true);
  // A viewer that pairs, to see its session end.
  testing::Viewer v(port);
  v.Auth("Laptop");
  ASSERT_EQ(v.Next()["t"], "pair");
  std::string code;
  for (int i = 0; i < 500 && code.empty(); ++i) {
    code = state(port).value("pair_code", "");
    if (code.empty()) std::this_thread::sleep_for(10ms);
  }
  v.SendCode(code);
  ASSERT_EQ(v.Next()["t"], "ready");
  auto asked = std::chrono::steady_clock::now();
  auto ok = testing::Fetch(port, "/api/admin/restart", post);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body, "{\"status\":\"ok\"}\n");
  Json bye = v.Next();
  EXPECT_EQ(bye["t"], "bye");
  EXPECT_NE(bye.dump().find("the host restarts"), std::string::npos) << bye.dump();
  EXPECT_EQ(svc->Wait(10s), 3) << svc->Output();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
}

}  // namespace
}  // namespace orvane
