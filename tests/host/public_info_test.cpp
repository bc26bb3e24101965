/*
 * Checks two outputs of a host against files in the test's own directory. The first test calls
 * writePublicInfo after each config change and compares the JSON file's text, modes, inode and
 * mtime, so each step builds on the file left by the one before. The session log tests write
 * numbered lines through logf and use the numbers to see which ones sessionLog returns.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/test_host.h"

namespace orvane::host {
namespace {

using testing::ReadFile;
using testing::TestHost;

// A failed stat marks the test failed but still returns, with the zeroed struct, so the caller's
// comparisons go on.
struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(PublicInfo, WritesOnlyWhenTheContentChanges) {
  TestHost t;
  std::string path = t.dir / "public/host-info.json";
  t.host->writePublicInfo();
  std::string first = ReadFile(path);
  // Comparing the text, not parsed values, pins the key order and the one-space indent too.
  EXPECT_EQ(first, OrderedJson({{"id", t.HostID()},
                                {"name", "Desk"},
                                {"port", 0},
                                {"fingerprint", t.tls.fingerprint},
                                {"mode", "local"},
                                {"paused", false},
                                {"pid", ::getpid()}})
                       .dump(1));
  EXPECT_NE(first.back(), '\n');
  EXPECT_EQ(Stat(t.dir / "public").st_mode & 0777, 0755u);
  EXPECT_EQ(Stat(path).st_mode & 0777, 0644u);

  // Unchanged: the file is not written again.
  auto before = Stat(path);
  // Lets the clock move on, so that a rewrite in place would show in the mtime; a file replaced by
  // rename would show in the inode.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  t.host->writePublicInfo();
  auto after = Stat(path);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // The account e-mail shows only while a token is held.
  {
    std::lock_guard lock(*t.host->Cfg);
    t.host->Cfg->AccountEm = "me@example.org";
  }
  t.host->writePublicInfo();
  EXPECT_EQ(ReadFile(path), first);
  {
    std::lock_guard lock(*t.host->Cfg);
    t.host->Cfg->AccountTok = "token";
    t.host->Cfg->Paused = true;
  }
  t.host->writePublicInfo();
  Json j = Json::parse(ReadFile(path));
  EXPECT_EQ(j["signed_in_as"], "me@example.org");
  EXPECT_EQ(j["paused"], true);
  std::vector<std::string> keys;
  // OrderedJson keeps the keys in the order of the file's text, so this also pins signed_in_as
  // before pid.
  OrderedJson ordered = OrderedJson::parse(ReadFile(path));
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "port", "fingerprint", "mode", "paused",
                                            "signed_in_as", "pid"}));
}

TEST(SessionLog, KeepsTheLast300LinesOfSessionsLog) {
  TestHost t;
  EXPECT_TRUE(t.host->sessionLog().empty());
  // Of 1000 lines the last 300 stay, so the first one returned is 1000 - 300 + 1 = 701.
  for (int i = 1; i <= 1000; ++i) t.host->logf("line %d", i);
  auto lines = t.host->sessionLog();
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_TRUE(lines.front().ends_with(" line 701")) << lines.front();
  EXPECT_TRUE(lines.back().ends_with(" line 1000")) << lines.back();
  // "2024-03-01 18:05:09 message"
  EXPECT_EQ(lines.back().size(), std::string("2024-03-01 18:05:09 line 1000").size());
  EXPECT_EQ(lines.back()[4], '-');
  EXPECT_EQ(lines.back()[10], ' ');

  ::chmod((t.dir / "sessions.log").c_str(), 0);
  if (::access((t.dir / "sessions.log").c_str(), R_OK) != 0) {  // root reads it anyway
    EXPECT_TRUE(t.host->sessionLog().empty());
  }
}

TEST(SessionLog, ReadsOnIntoTheRotatedFile) {
  TestHost t;
  auto f = log::OpenRotating(t.dir / "sessions.log", 4000);
  ASSERT_TRUE(f.has_value());
  // Must come before the logging, so that the lines go through the small rotating log.
  t.host->LogFile = *f;
  for (int i = 1; i <= 400; ++i) t.host->logf("line %d", i);
  auto lines = t.host->sessionLog();
  // Both files together: every line of the older one, then the newer, with no gap.
  ASSERT_GT(lines.size(), 4000u / 30);
  // Under 300, so it is rotation and not the line cap that dropped the oldest lines.
  ASSERT_LT(lines.size(), 300u);
  for (size_t k = 0; k < lines.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(lines[k].ends_with(Format(" line %d", int(400 - lines.size() + 1 + k))))
        << lines[k];
  }
}

}  // namespace
}  // namespace orvane::host
