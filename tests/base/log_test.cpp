#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "support/temp_dir.h"

namespace orvane {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(LogFile, LimitAtOpenEmptiesOnlyLargerFiles) {
  TempDir dir;
  const uint64_t limit = 5 * 1024 * 1024;
  struct Case {
    size_t size;
    bool emptied;
  } cases[] = {{6'000'000, true}, {4'000'000, false}, {limit, false}, {limit + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string path = dir / "host.log";
    WriteFile(path, std::string(c.size, 'x'));
    auto f = log::OpenFile(path, limit);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    (*f)->Append("next\n");
    f->reset();
    EXPECT_EQ(ReadFile(path).size(), (c.emptied ? 0 : c.size) + 5);
  }
}

TEST(LogFile, CreatedPrivateAndLinesCarryLocalTime) {
  TempDir dir;
  std::string path = dir / "app.log";
  auto f = log::OpenFile(path, 0);
  ASSERT_TRUE(f.has_value());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  log::SetOutput(*f);
  log::Printf("hello %s", "world");
  log::Line("second\n");
  log::SetOutput(nullptr);
  std::string text = ReadFile(path);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello world\n)"
                       R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d second\n)")))
      << text;
}

TEST(LogFile, OpenFailsInMissingFolder) {
  TempDir dir;
  auto f = log::OpenFile(dir / "missing/host.log", 0);
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().message().find("missing/host.log"), std::string::npos);
}

}  // namespace
}  // namespace orvane
