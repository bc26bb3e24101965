/*
 * Checks the log from the file up: how it is opened, emptied or rotated by size, and what an entry
 * looks like once written. Entries reach a file either through the global output, which SetOutput
 * directs, or straight through the file object. Both ways must keep an entry on one line, whatever
 * text it carries. Tests that set the global output set it back to null before they read the file.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "support/matchers.h"
#include "support/temp_dir.h"

namespace orvane {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The limit itself is still allowed: a file of exactly that size is kept, and one byte more
// empties it.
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
    ASSERT_THAT(f, IsOk());
    (*f)->Append("next\n");
    // Lets go of the log file before its size is read.
    f->reset();
    // The appended text is 5 bytes, so 4,000,000 become 4,000,005, while an emptied file holds
    // just the 5.
    EXPECT_EQ(ReadFile(path).size(), (c.emptied ? 0 : c.size) + 5);
  }
}

TEST(LogFile, CreatedPrivateAndLinesCarryLocalTime) {
  TempDir dir;
  std::string path = dir / "app.log";
  auto f = log::OpenFile(path, 0);
  ASSERT_TRUE(f.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  log::SetOutput(*f);
  log::Printf("hello %s", "world");
  // The break at the end of the text is not doubled: the entry still ends in a single one.
  log::Line("second\n");
  log::SetOutput(nullptr);
  std::string text = ReadFile(path);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello world\n)"
                                                R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d second\n)")))
      << text;
}

// One break at the end is dropped, and any other control character becomes a visible escape. Valid
// UTF-8 stays as it is, except for control characters such as U+0085. Bytes that form no valid
// character are escaped one by one. The row with a zero byte gives its length, since the literal
// would otherwise end there.
TEST(LogLine, ControlCharactersBecomeEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text, C:\\ProgramData\\x (ok)", "plain text, C:\\ProgramData\\x (ok)"},
      {"trailing break\n", "trailing break"},
      {"a\nb", "a\\nb"},
      {"a\r\nforged", "a\\r\\nforged"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[2J", "esc\\x1b[2J"},
      {"del\x7f", "del\\x7f"},
      {"two\n\n", "two\\n"},
      {"nel\u0085csi\u009b", "nel\\u0085csi\\u009b"},
      {"B\u00fcro \u00a0\u20ac \U0001F600", "B\u00fcro \u00a0\u20ac \U0001F600"},
      {"raw\x9b\xc0\xaf\xed\xa0\x80", "raw\\x9b\\xc0\\xaf\\xed\\xa0\\x80"},
      {"cut\xe2\x82", "cut\\xe2\\x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(log::OneLine(c.in), c.out);
  }
}

TEST(LogFile, EveryWriterKeepsAnEntryOnOneLine) {
  TempDir dir;
  std::string path = dir / "host.log";
  auto f = log::OpenFile(path, 0);
  ASSERT_TRUE(f.has_value());
  log::SetOutput(*f);
  // The device name imitates the start of a new entry. Its break has to come out as a backslash
  // and an n, within the one real entry.
  log::Printf("device %s left", "A\n2024/01/01 00:00:00 forged");
  log::SetOutput(nullptr);
  (*f)->AppendLine("2024-03-01 18:05:09 ", "B\r\nforged");
  std::string text = ReadFile(path);
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d device A\\n2024/01/01 00:00:00 forged left\n)"
                 R"(2024-03-01 18:05:09 B\\r\\nforged\n)")))
      << text;
}

TEST(LogFile, RotatingFileKeepsOneOlderFile) {
  TempDir dir;
  std::string path = dir / "sessions.log";
  // Past the limit at open: it becomes the older file at once.
  WriteFile(path, std::string(150, 'o') + "\n");
  auto f = log::OpenRotating(path, 100);
  ASSERT_THAT(f, IsOk());
  EXPECT_EQ(ReadFile(path), "");
  // 150 characters and the line break.
  EXPECT_EQ(ReadFile(path + ".1").size(), 151u);
  // Lines go on until the next would pass the limit; that one starts a new file.
  for (int i = 0; i < 30; ++i) (*f)->AppendLine("", Format("line %02d", i));  // 8 bytes each
  EXPECT_EQ(ReadFile(path), "line 24\nline 25\nline 26\nline 27\nline 28\nline 29\n");
  std::string older = ReadFile(path + ".1");
  EXPECT_EQ(older.size(), 96u);
  EXPECT_EQ(older.substr(0, 8), "line 12\n");
}

TEST(LogFile, OpenFailsInMissingFolder) {
  TempDir dir;
  auto f = log::OpenFile(dir / "missing/host.log", 0);
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().message().find("missing/host.log"), std::string::npos);
}

}  // namespace
}  // namespace orvane
