// A viewer whose network vanishes while it holds keys: a headless Chromium that presses Shift
// and the left button on the input channel, then dies without a word. Everything it held is
// released once, when its session ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>

#include "base/crypto.h"
#include "capture/test_source.h"
#include "fakes/recording_injector.h"
#include "support/child.h"
#include "support/eventually.h"
#include "test_host.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

const std::string kScript = ORVANE_SOURCE_DIR "/tests/e2e/host_viewer.mjs";

size_t CountOf(const std::vector<std::string>& calls, const std::string& line) {
  return size_t(std::count(calls.begin(), calls.end(), line));
}

TEST(VanishedViewer, HeldKeysAndButtonsAreReleasedOnceWhenItsSessionEnds) {
  ASSERT_EQ(::access("/usr/bin/node", X_OK), 0) << "node is needed";
  ASSERT_EQ(::access("/usr/bin/chromium", X_OK), 0) << "chromium is needed";
  ASSERT_TRUE(std::filesystem::exists(ORVANE_SOURCE_DIR "/tests/e2e/node_modules/playwright-core"))
      << "run scripts/setup (playwright-core)";
  auto src = std::make_shared<capture::TestSource>(capture::TestSourceOptions{640, 360, 30, 1000});
  testing::TestHost t({proto::Monitor{0, "DP-1", "Test GPU", 0, 0, 0, 0, 640, 360, 100, true}},
                      src);
  auto inj = std::make_shared<testing::RecordingInjector>();
  t.host->Inj = inj;

  // A device the host already trusts.
  testing::TempDir keys;
  testing::Child made({"/usr/bin/node", kScript, "keys", keys.path(), "1"});
  ASSERT_EQ(made.Wait(60s), 0) << made.Output();
  Json list = Json::parse(made.Output(), nullptr, false);
  ASSERT_TRUE(list.is_array() && list.size() == 1) << made.Output();
  std::string key = list[0];
  {
    std::lock_guard lock(*t.host->Cfg);
    t.host->Cfg->Paired.emplace();
    t.host->Cfg->Paired->push_back({keyID(key), "Laptop", key, "paired", Now()});
  }
  int port = t.Start();

  testing::Child viewer({"/usr/bin/node", kScript, "hold", keys.path(), std::to_string(port)});
  ASSERT_TRUE(viewer.WaitForOutput("HELD ", 180s)) << viewer.Output();
  std::string out = viewer.Output();
  pid_t chromium = pid_t(std::atol(out.c_str() + out.find("HELD ") + 5));
  ASSERT_GT(chromium, 0) << out;
  const std::string shift_down = "key 0x2a ext=0 down=1", shift_up = "key 0x2a ext=0 down=0";
  const std::string button_down = "button 0 down=1", button_up = "button 0 down=0";
  ASSERT_TRUE(Eventually(
      [&] {
        auto c = inj->Calls();
        return CountOf(c, shift_down) == 1 && CountOf(c, button_down) == 1;
      },
      60s))
      << ::testing::PrintToString(inj->Calls());
  EXPECT_EQ(CountOf(inj->Calls(), shift_up), 0u);

  // The browser is gone at once: no `bye`, no closing of channels or peer connection.
  ASSERT_EQ(::kill(chromium, SIGKILL), 0);
  ASSERT_TRUE(
      Eventually([&] { return t.SessionsLog().find(" ended: ") != std::string::npos; }, 120s))
      << t.SessionsLog();
  // Stopping the host joins every task, so nothing can release anything later.
  t.Stop();
  auto calls = inj->Calls();
  EXPECT_EQ(CountOf(calls, shift_up), 1u) << ::testing::PrintToString(calls);
  EXPECT_EQ(CountOf(calls, button_up), 1u) << ::testing::PrintToString(calls);
  // The releases come after the presses.
  auto at = [&](const std::string& line) { return std::find(calls.begin(), calls.end(), line); };
  EXPECT_LT(at(shift_down), at(shift_up));
  EXPECT_LT(at(button_down), at(button_up));
}

}  // namespace
}  // namespace orvane
