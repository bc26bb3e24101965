/*
 * Checks how the host's configuration is loaded, normalised and saved, and which addresses count
 * as allowed or as local network addresses. The loading tests put a host.json into a temporary
 * folder, call LoadConfig and compare both the returned object and the file afterwards, because
 * loading also writes the normalised settings back. The address tests work on fixed tables, apart
 * from one that reads the real interfaces of the machine. Fields changed after loading are written
 * under the lock of the Config object.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace orvane::config {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(LoadConfig, FreshFolderGetsTheDefaultsInFileOrder) {
  TempDir dir;
  auto cfg = LoadConfig(dir / "data/OrvaneRemote");
  ASSERT_THAT(cfg, IsOk());
  std::string text = ReadFile(dir / "data/OrvaneRemote/host.json");
  Json j = Json::parse(text);
  std::string id = j["host_id"];
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The comparison is on the raw text, so it fixes key order, the one-space indent and the
  // difference between null and an empty list. Only the random identity and the machine's name are
  // spliced in.
  std::string expected = R"({
 "host_id": ")" + id + R"(",
 "name": ")" + files::HostName() +
                         R"(",
 "mode": "local",
 "port": 27800,
 "bitrate_kbps": 20000,
 "fps": 60,
 "codec": "h264",
 "paired": null,
 "account_url": "http://127.0.0.1:8199",
 "account_trusted": null,
 "invites": null,
 "support_tokens": null,
 "gate_ips": [
  "192.168.2.100"
 ],
 "udp_ports": [
  27810,
  27859
 ],
 "paused": false,
 "encoder": "",
 "max_height": 0,
 "start_monitor": 0,
 "no_audio": false,
 "show_bar": false
})";
  EXPECT_EQ(text, expected);
  struct stat st {};
  ::stat((dir / "data/OrvaneRemote").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat((dir / "data/OrvaneRemote/host.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second load keeps the identity.
  auto again = LoadConfig(dir / "data/OrvaneRemote");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->HostID, id);
}

// Covers values that are replaced and values that are kept. An empty gate list stays empty while
// null becomes the default gate; "Remote" is not "remote" and falls back to "local". A port pair
// starting with 0 is replaced as a whole, so [0, 40000] gives 27810 and 27859, but [30000, 0]
// stands and the single entry [30000] is filled up with 0.
TEST(LoadConfig, NormalisationRules) {
  struct Case {
    const char* file;
    std::string mode;
    // Optional so that it compares directly with GateIPs, where an empty list and an unset one are
    // different values.
    std::optional<std::vector<std::string>> gates;
    std::array<int, 2> ports;
    int fps;
  } cases[] = {
      {R"({"gate_ips": []})", "local", std::vector<std::string>{}, {27810, 27859}, 60},
      {R"({"gate_ips": null})",
       "local",
       std::vector<std::string>{"192.168.2.100"},
       {27810, 27859},
       60},
      {R"({"mode": "Remote"})",
       "local",
       std::vector<std::string>{"192.168.2.100"},
       {27810, 27859},
       60},
      {R"({"mode": "remote", "fps": 45})",
       "remote",
       std::vector<std::string>{"192.168.2.100"},
       {27810, 27859},
       45},
      {R"({"udp_ports": [0, 40000]})",
       "local",
       std::vector<std::string>{"192.168.2.100"},
       {27810, 27859},
       60},
      {R"({"udp_ports": [30000, 0]})",
       "local",
       std::vector<std::string>{"192.168.2.100"},
       {30000, 0},
       60},
      {R"({"udp_ports": [30000], "unknown": {"x": 1}})",
       "local",
       std::vector<std::string>{"192.168.2.100"},
       {30000, 0},
       60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A new folder for each case, since loading rewrites host.json and would otherwise leak into
    // the next one.
    TempDir dir;
    WriteFile(dir / "host.json", c.file);
    auto cfg = LoadConfig(dir.path());
    ASSERT_THAT(cfg, IsOk());
    EXPECT_EQ((*cfg)->Mode, c.mode);
    EXPECT_EQ((*cfg)->GateIPs, c.gates);
    EXPECT_EQ((*cfg)->UDPPorts, c.ports);
    EXPECT_EQ((*cfg)->FPS, c.fps);
    // What was loaded is what is saved.
    Json saved = Json::parse(ReadFile(dir / "host.json"));
    EXPECT_EQ(saved["mode"], c.mode);
    EXPECT_EQ(saved["udp_ports"][0], c.ports[0]);
  }
}

// Nothing here calls Save: the file read back is the one LoadConfig wrote. The fraction in the
// time has to survive as ".5", neither dropped nor padded.
TEST(LoadConfig, ListsAndTimesRoundTrip) {
  TempDir dir;
  std::string file = R"({"paired": [{"id": "0123456789ab", "name": "Phone", "key": "K",
    "source": "paired", "added": "2024-03-01T18:05:09.5Z"}], "account_email": "a@b.c",
    "invites": [], "account_token": ""})";
  WriteFile(dir / "host.json", file);
  auto cfg = LoadConfig(dir.path());
  ASSERT_THAT(cfg, IsOk());
  Json saved = Json::parse(ReadFile(dir / "host.json"));
  EXPECT_EQ(saved["paired"][0]["added"], "2024-03-01T18:05:09.5Z");
  EXPECT_EQ(saved["paired"][0]["name"], "Phone");
  EXPECT_EQ(saved["account_email"], "a@b.c");
  EXPECT_FALSE(saved.contains("account_token"));  // left out when empty
  EXPECT_TRUE(saved["invites"].is_array());       // filled once: an empty list, not null
  EXPECT_TRUE(saved["support_tokens"].is_null());
}

// In order: a string where a number belongs, JSON cut off inside a string, a list at the top
// level, a time that does not parse, and a fraction for a whole number. Each must fail with a
// message naming host.json and leave the bytes as they were, so the user can still repair the
// file.
TEST(LoadConfig, BadFilesStopTheStartAndStayUntouched) {
  for (std::string bad :
       {std::string(R"({"port": "27800"})"), std::string(R"({"host_id": "ab)"),
        std::string("[1, 2]"), std::string(R"({"paired": [{"added": "yesterday"}]})"),
        std::string(R"({"fps": 1.5})")}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    WriteFile(dir / "host.json", bad);
    auto cfg = LoadConfig(dir.path());
    ASSERT_FALSE(cfg.has_value());
    EXPECT_NE(cfg.error().message().find("host.json"), std::string::npos);
    EXPECT_EQ(ReadFile(dir / "host.json"), bad);
  }
  // A plain file stands where a parent folder is needed, so the data folder cannot be created, not
  // even by root.
  TempDir dir;
  WriteFile(dir / "file", "");
  EXPECT_FALSE(LoadConfig(dir / "file/sub").has_value());
}

TEST(Config, SaveFailureKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  auto cfg = LoadConfig(dir.path()).value();
  std::string before = ReadFile(dir / "host.json");
  {
    // The inner block releases the lock before Save is called.
    std::lock_guard lock(*cfg);
    cfg->Name = "changed";
  }
  ::chmod(dir.path().c_str(), 0500);
  // The result is kept and checked only after the folder is writable again, so a failed
  // expectation cannot leave a folder that TempDir is unable to empty. Mode 0500 blocks creating
  // and renaming files in the folder, though not writing into the existing host.json.
  auto saved = cfg->Save();
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_FALSE(saved.has_value());
  EXPECT_EQ(ReadFile(dir / "host.json"), before);
}

TEST(Allowed, AddressRuleInBothModes) {
  // The unparseable entry must neither match anything nor disturb the gate next to it.
  std::vector<std::string> gates = {"192.168.2.100", "not an address"};
  struct Case {
    const char* ip;
    bool local, remote;
  } cases[] = {
      {"192.168.2.100", false, true},
      {"192.168.2.101", true, true},
      {"100.100.1.1", false, true},
      {"8.8.8.8", false, false},
      {"127.0.0.1", true, true},
      {"::1", true, true},
      {"10.1.2.3", true, true},
      {"172.16.0.1", true, true},
      {"fe80::1", true, true},
      {"169.254.1.1", true, true},
      {"fd00::1", true, true},
      {"2001:db8::1", false, false},
      {"::ffff:192.168.2.100", false, true},
      {"::ffff:8.8.8.8", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = IP::Parse(c.ip);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(Allowed("local", ip, gates), c.local);
    EXPECT_EQ(Allowed("remote", ip, gates), c.remote);
  }
  EXPECT_FALSE(Allowed("remote", std::nullopt, gates));
}

TEST(Allowed, ConfigFormReadsModeAndGates) {
  TempDir dir;
  WriteFile(dir / "host.json", R"({"mode": "remote", "gate_ips": ["10.0.0.9"]})");
  auto cfg = LoadConfig(dir.path()).value();
  EXPECT_TRUE(cfg->Allowed(IP::Parse("10.0.0.9")));
  {
    std::lock_guard lock(*cfg);
    cfg->Mode = "local";
  }
  EXPECT_FALSE(cfg->Allowed(IP::Parse("10.0.0.9")));
  EXPECT_TRUE(cfg->Allowed(IP::Parse("10.0.0.8")));
}

// The rule over one interface list as the system gives it: private IPv4 addresses with a mask,
// interfaces up or down, in list order.
TEST(LanIPs, PrivateIPv4OfEveryInterfaceInOrder) {
  // Builds an address with an all-ones mask of the given length in bytes; 0 bytes stands for an
  // interface address without a mask.
  auto addr = [](const char* ip, size_t mask_bytes) {
    return lan::InterfaceAddr{*IP::Parse(ip), std::vector<uint8_t>(mask_bytes, 0xff)};
  };
  std::vector<lan::Interface> ifaces = {
      {"lo", true, {}, {addr("127.0.0.1", 4), addr("::1", 16)}},
      {"eth0",
       true,
       {2, 0, 0, 0, 0, 1},
       {addr("192.168.1.20", 4), addr("fd00::20", 16), addr("169.254.3.4", 4),
        addr("203.0.113.7", 4)}},
      {"wlan0", false, {}, {addr("10.1.2.3", 4)}},
      {"tun0", true, {}, {addr("172.16.0.5", 0)}},  // no mask: not a network of its own
      {"eth1", true, {}, {addr("172.31.255.1", 4)}},
  };
  std::vector<std::string> got;
  for (const auto& ip : lanIPs(ifaces)) got.push_back(ip.String());
  // wlan0 is down and still counts. Loopback, link-local, public and IPv6 addresses drop out, as
  // does tun0 for its missing mask.
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.20", "10.1.2.3", "172.31.255.1"}));
  EXPECT_TRUE(lanIPs(std::vector<lan::Interface>{}).empty());
}

// Runs on the real interfaces, so the list may be empty and the loop then checks nothing; the
// fixed addresses below are tested regardless.
TEST(LanIPs, OnlyPrivateIPv4) {
  for (const auto& ip : lanIPs()) {
    EXPECT_TRUE(ip.Is4());
    EXPECT_TRUE(ip.IsPrivate());
  }
  EXPECT_FALSE(IsLANAddress(*IP::Parse("127.0.0.1")));
  EXPECT_FALSE(IsLANAddress(*IP::Parse("169.254.0.1")));
  EXPECT_FALSE(IsLANAddress(*IP::Parse("fd00::1")));
  EXPECT_TRUE(IsLANAddress(*IP::Parse("::ffff:192.168.1.2")));
}

}  // namespace
}  // namespace orvane::config
