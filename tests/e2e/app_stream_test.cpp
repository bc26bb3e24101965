// The real viewer application (orvane-remote with no mode) and the real host on a virtual
// display: headless Chromium opens the application's start address, gets its cookie, sees the
// host in /api/state and streams it through /api/stream, the bridge signing for the page with the
// application's device key and pinning the host's certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "page_browser.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/host_process.h"
#include "support/pulse.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

// After gtest: Xlib's macros would break its headers.
#include <X11/Xlib.h>

#include <nlohmann/json.hpp>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;

// The public half of the application's device key, as the host stores trusted keys.
std::string PublicKeyOf(const std::string& app_json) {
  Json j = Json::parse(app_json, nullptr, false);
  auto der = crypto::Unbase64(j.value("device_key", ""));
  if (!der) return "";
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der->size()));
  EVP_PKEY* key = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(p8);
  unsigned char* spki = nullptr;
  int n = key ? i2d_PUBKEY(key, &spki) : 0;
  std::string out =
      n > 0 ? crypto::Base64(std::string(reinterpret_cast<char*>(spki), size_t(n))) : "";
  OPENSSL_free(spki);
  EVP_PKEY_free(key);
  return out;
}

TEST(AppStream, AWindowPageStreamsARealHostThroughTheBridge) {
  ASSERT_EQ(::access("/usr/bin/chromium", X_OK), 0) << "chromium is needed";
  ASSERT_TRUE(std::filesystem::exists(ORVANE_SOURCE_DIR "/tests/e2e/node_modules/playwright-core"))
      << "run scripts/setup (playwright-core)";
  testing::Xvfb x("640x480x24");
  ASSERT_TRUE(x.ok());
  testing::PulseDaemon pulse("sink_name=out format=float32le rate=48000 channels=2");
  ASSERT_TRUE(pulse.ok()) << pulse.Log();
  TempDir dir;
  // Hosts answer discovery only from private networks: this namespace gets one of its own.
  // A veth pair with both ends inside: nothing leaves the namespace.
  for (auto args : {std::vector<std::string>{"link", "add", "orv-lan0", "type", "veth", "peer",
                                             "name", "orv-lan1"},
                    std::vector<std::string>{"addr", "add", "192.168.77.1/24", "broadcast",
                                             "192.168.77.255", "dev", "orv-lan0"},
                    std::vector<std::string>{"link", "set", "orv-lan1", "up"},
                    std::vector<std::string>{"link", "set", "orv-lan0", "up"}}) {
    args.insert(args.begin(),
                testing::ProgramPath("ip").empty() ? "/usr/sbin/ip" : testing::ProgramPath("ip"));
    testing::Child ip(args);
    ASSERT_EQ(ip.Wait(10s), 0) << ip.Output();
  }

  // The desktop's browser is a stand-in that keeps the start address for the test.
  std::string bin = dir / "bin", address_file = dir / "start-address";
  std::filesystem::create_directories(bin);
  // Chromium's application window where there is one, else the desktop's browser: both keep
  // the address.
  for (const char* name : {"chromium", "xdg-open"}) {
    testing::WriteFile(bin + "/" + name,
                       "#!/bin/sh\nprintf '%s' \"${1#--app=}\" > " + address_file + "\n");
    ::chmod((bin + "/" + name).c_str(), 0755);
  }
  std::string hostdata = dir / "hostdata";
  std::filesystem::create_directories(hostdata);
  testing::HostProcess app(
      {}, {"XDG_CONFIG_HOME=" + (dir / "config"), "HOME=" + dir.path(),
           "ORVANE_REMOTE_HOSTDIR=" + hostdata, "PATH=" + bin + ":" + std::getenv("PATH")});
  ASSERT_TRUE(testing::Eventually([&] { return !ReadFile(address_file).empty(); }, 30s))
      << app.Output();
  std::string start = ReadFile(address_file);
  ASSERT_THAT(start, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/\\?k=[0-9a-f]{48}"));

  // The host trusts the application's device from its first start.
  std::string key = PublicKeyOf(ReadFile(dir / "config/OrvaneRemote/app/app.json"));
  ASSERT_FALSE(key.empty());
  Json paired = {{"id", keyID(key)},
                 {"name", "the app"},
                 {"key", key},
                 {"source", "paired"},
                 {"added", "2024-05-01T10:00:00Z"}};
  testing::WriteFile(hostdata + "/host.json",
                     Json{{"port", testing::FreePort()}, {"paired", Json::array({paired})}}.dump());
  auto env = pulse.Env();
  env.push_back(x.env());
  testing::HostProcess host({"host", "--data", hostdata}, env);
  ASSERT_TRUE(host.WaitForOutput("panic hotkey: ", 30s)) << host.Output();

  testing::PageBrowser browser(dir);
  ASSERT_TRUE(browser.Start()) << browser.Output();
  ASSERT_TRUE(browser.Goto(start)) << browser.error();
  Json where;
  ASSERT_TRUE(browser.Eval("[location.pathname, location.search, document.cookie]", &where));
  EXPECT_EQ(where, Json::array({"/", "", ""}));  // the key is gone and the cookie is HttpOnly

  // The host answers the application's discovery query.
  Json computers;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(browser.Eval("fetch('/api/state').then((r) => r.json()).then((s) => s.computers)",
                             &computers))
        << browser.error();
    if (computers.is_array() && !computers.empty() && computers[0]["where"] == "lan") break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(computers.is_array() && !computers.empty()) << computers.dump() << app.Output();
  std::string id = computers[0]["id"];
  EXPECT_EQ(computers[0]["warning"], "");

  ASSERT_TRUE(browser.Eval(Format(
      "orv.wsUrl = 'ws://' + location.host + '/api/stream?id=' + encodeURIComponent(%q); true",
      id)));
  Json r;
  ASSERT_TRUE(browser.Eval("orv.connect('the page')", &r, 90s)) << browser.error() << "\nhost:\n"
                                                                << host.Output() << "\napp:\n"
                                                                << app.Output();
  EXPECT_EQ(r["hello"]["host_id"], id);
  EXPECT_THAT(r["ready"]["perm"].get<std::string>(), ::testing::StartsWith("keyboard + mouse"));

  // Picture: the monitor's stream decodes at its size.
  ASSERT_TRUE(browser.Eval(R"(orv.sendAll('ctl', [{"t":"sub","mons":[0]}]))"));
  Json s;
  until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(browser.Eval("orv.sample('mon-0')", &s)) << browser.error();
    if (s.value("frames", 0) > 0) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(s.value("frames", 0), 0) << s.dump() << host.Output();
  EXPECT_EQ(s["w"], 640);
  EXPECT_EQ(s["h"], 480);

  // Input: a pointer move lands on the display.
  Display* dpy = XOpenDisplay(x.display().c_str());
  ASSERT_TRUE(dpy);
  ASSERT_TRUE(browser.Eval(R"(orv.send('mouse', {"t":"mm","m":0,"x":0.5,"y":0.25}))"));
  int px = -1, py = -1;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        Window root, child;
        int wx, wy;
        unsigned mask;
        XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &px, &py, &wx, &wy, &mask);
        return px == 320 && py == 120;
      },
      20s))
      << px << "," << py;
  XCloseDisplay(dpy);

  // Both programs stop cleanly on their interrupt (the host takes its encoders down with it,
  // which would otherwise hold its output open).
  host.Signal(SIGINT);
  EXPECT_EQ(host.Wait(30s), 0) << host.Output();
  app.Signal(SIGTERM);
  EXPECT_EQ(app.Wait(10s), 0) << app.Output();
}

}  // namespace
}  // namespace orvane
