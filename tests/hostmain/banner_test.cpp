// The host program's session banner on a virtual display: what the screen shows while a device
// pairs and while it is connected, and the panic hotkey typed on the host's keyboard.
//
// On X11 the bar is part of the screen that x11grab captures: viewers see it in the stream as
// the person at the PC does (only Windows keeps it out of capture).
#include <gtest/gtest.h>

#include "host/test_host.h"
#include "support/banner_screen.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/host_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::BannerScreen;
using testing::Eventually;
using testing::HostProcess;
using testing::ShowsBar;
using testing::ShowsDesktop;
using testing::TempDir;
using testing::Viewer;

// A host program on its own virtual display, and that display's screen.
struct HostOnDisplay {
  explicit HostOnDisplay(bool show_bar) {
    port = testing::FreePort();
    std::filesystem::create_directories(data);
    testing::WriteFile(data + "/host.json", "{\"port\": " + std::to_string(port) +
                                                ", \"show_bar\": " + (show_bar ? "true" : "false") +
                                                "}");
    host = std::make_unique<HostProcess>(
        std::vector<std::string>{"host", "--data", data, "--input=fake"},
        std::vector<std::string>{x.env()});
    screen = std::make_unique<BannerScreen>(x.display());
  }
  ~HostOnDisplay() {
    host->Signal(SIGINT);
    EXPECT_EQ(host->Wait(20s), 0) << host->Output();
  }
  // The start output's last line comes just before the server listens: wait for both.
  bool Started() {
    return host->WaitForOutput("panic hotkey: Ctrl+Alt+Shift+Q ends every session", 30s) &&
           Eventually(
               [&] {
                 auto info = testing::Fetch(port, "/api/info");
                 return info && info->status == 200;
               },
               30s);
  }
  std::string PairCode() {
    auto state = testing::Fetch(port, "/api/admin/state");
    if (!state || state->status != 200) return "";
    Json j = Json::parse(state->body, nullptr, false);
    return j.is_object() ? j.value("pair_code", "") : "";
  }
  std::string SessionsLog() { return testing::ReadFile(data + "/sessions.log"); }
  bool Shows(host::Color bg, host::Color fg) {
    return Eventually([&] { return static_cast<bool>(ShowsBar(screen->Screen(), bg, fg)); }, 20s);
  }
  bool Hidden() {
    return Eventually([&] { return ShowsDesktop(screen->Screen()); }, 20s);
  }

  testing::Xvfb x{"1280x720x24"};
  TempDir dir;
  std::string data = dir / "data";
  int port = 0;
  std::unique_ptr<HostProcess> host;
  std::unique_ptr<BannerScreen> screen;
};

TEST(HostBanner, ShowsThePairingCodeThenTheSessionAndThePanicHotkeyEndsIt) {
  HostOnDisplay h(true);
  ASSERT_TRUE(h.x.ok());
  ASSERT_TRUE(h.Started()) << h.host->Output();
  EXPECT_TRUE(h.Hidden()) << "a bar with nobody there";

  Viewer v(h.port);
  v.Auth("Laptop");
  ASSERT_EQ(v.Next()["t"], "pair");
  std::string code = h.PairCode();
  ASSERT_EQ(code.size(), 6u);
  EXPECT_TRUE(h.Shows(host::kAttentionBackground, host::kAttentionForeground))
      << "no amber bar with the code";

  v.SendCode(code);
  ASSERT_EQ(v.Next()["t"], "ready");
  EXPECT_TRUE(h.Shows(host::kBannerBackground, host::kBannerForeground))
      << "no blue bar for the session";

  h.screen->Panic();
  Json bye = v.Next();
  EXPECT_EQ(bye["t"], "bye");
  EXPECT_EQ(bye.value("error", ""), "panic hotkey on the host") << bye.dump();
  EXPECT_TRUE(h.Hidden()) << "the bar stays after the last session ended";
  EXPECT_TRUE(Eventually(
      [&] {
        return h.SessionsLog().find("Laptop (127.0.0.1) ended: panic hotkey on the host") !=
               std::string::npos;
      },
      20s))
      << h.SessionsLog();
}

TEST(HostBanner, WithShowBarOffNothingShowsAndTheHotkeyStillEndsAPairing) {
  HostOnDisplay h(false);
  ASSERT_TRUE(h.x.ok());
  ASSERT_TRUE(h.Started()) << h.host->Output();

  Viewer v(h.port);
  v.Auth("Tablet");
  ASSERT_EQ(v.Next()["t"], "pair");
  ASSERT_EQ(h.PairCode().size(), 6u);
  // The bar would be drawn by now: the code is out, and the screen is unchanged.
  EXPECT_TRUE(ShowsDesktop(h.screen->Screen()));

  h.screen->Panic();
  EXPECT_TRUE(Eventually([&] { return h.PairCode().empty(); }, 20s)) << "the pairing goes on";
  EXPECT_TRUE(ShowsDesktop(h.screen->Screen()));
}

}  // namespace
}  // namespace orvane
