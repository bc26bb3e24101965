// The data folder under faults: it turns read-only before a save, or host.json is cut off.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "support/child.h"
#include "support/free_port.h"
#include "support/host_process.h"
#include "support/matchers.h"
#include "support/xvfb.h"
#include "test_host.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;

// The folder bind-mounted read-only over itself (in this process's private mount namespace)
// until the object goes away.
class ReadOnly {
 public:
  explicit ReadOnly(std::string dir) : dir_(std::move(dir)) {
    ok_ = ::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
          ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnly() { ::umount2(dir_.c_str(), MNT_DETACH); }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

TEST(DataFolder, ReadOnlyBeforeASaveKeepsTheOldFileWholeAndTellsTheCaller) {
  testing::TestHost t;
  auto log_file = log::OpenFile(t.dir / "host.log", 0);
  ASSERT_TRUE(log_file.has_value());
  int port = t.Start();
  std::string path = t.dir / "host.json";
  ASSERT_TRUE(t.host->Cfg->Save().has_value());
  std::string before = ReadFile(path);
  ASSERT_NE(before.find("\"name\": \"Desk\""), std::string::npos) << before;

  std::string data = t.dir.path();
  ReadOnly ro(data);
  ASSERT_TRUE(ro.ok()) << std::strerror(errno);
  // Root writes through file modes; the mount is what stops it.
  ASSERT_NE(::access(data.c_str(), W_OK), 0);

  // A direct save: the caller gets the error.
  {
    std::lock_guard lock(*t.host->Cfg);
    t.host->Cfg->Name = "Renamed";
  }
  auto saved = t.host->Cfg->Save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "open " + path + ".tmp: " + std::strerror(EROFS));

  // A save the host makes on its own, when a viewer pairs: the pairing still succeeds (the
  // device is trusted until the host stops) and the log says why it was not kept.
  log::SetOutput(*log_file);
  testing::Viewer v(port);
  v.Auth("Laptop");
  ASSERT_EQ(v.Next()["t"], "pair");
  auto state = testing::Fetch(port, "/api/admin/state");
  ASSERT_THAT(state, IsOk());
  v.SendCode(Json::parse(state->body)["pair_code"]);
  EXPECT_EQ(v.Next()["t"], "ready");
  log::SetOutput(nullptr);
  EXPECT_NE(ReadFile(t.dir / "host.log")
                .find("save host.json: open " + path + ".tmp: " + std::strerror(EROFS)),
            std::string::npos)
      << ReadFile(t.dir / "host.log");

  // The old file is whole and still the only one.
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  v.ws->Close();
}

TEST(DataFolder, HostJsonCutInTheMiddleStopsTheStartAndIsLeftAsItIs) {
  testing::Xvfb x;
  ASSERT_TRUE(x.ok());
  TempDir dir;
  std::string data = dir / "data";
  std::string path = data + "/host.json";
  std::filesystem::create_directories(data);
  testing::WriteFile(path, "{\"port\": " + std::to_string(testing::FreePort()) + "}");
  {
    // A first start writes the full file.
    testing::HostProcess first({"host", "--data", data, "--input=fake"}, {x.env()});
    ASSERT_TRUE(first.WaitForOutput("panic hotkey:", 20s)) << first.Output();
    first.Signal(SIGINT);
    ASSERT_EQ(first.Wait(10s), 0) << first.Output();
  }
  std::string full = ReadFile(path);
  ASSERT_GT(full.size(), 200u) << full;
  std::string cut = full.substr(0, full.size() / 2);
  testing::WriteFile(path, cut);

  testing::HostProcess second({"host", "--data", data, "--input=fake"}, {x.env()});
  EXPECT_EQ(second.Wait(20s), 1) << second.Output();
  EXPECT_NE(second.Output().find(path + ": invalid JSON"), std::string::npos) << second.Output();
  EXPECT_EQ(ReadFile(path), cut);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

}  // namespace
}  // namespace orvane
