/*
 * Checks the file helpers on real files in a temporary folder: atomic replacement, folder
 * creation, existence and the error for a missing file.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace orvane {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Permission bits only, without the file type. A failed stat leaves the zeroed struct, so the
// result is 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(WriteAtomic, ReplacesWholeFileWithMode) {
  TempDir dir;
  std::string path = dir / "host.json";
  WriteFile(path, "old content that is longer");
  // A leftover temporary file with open permissions: neither its text nor its mode may reach the
  // result.
  WriteFile(path + ".tmp", "stale");
  ::chmod((path + ".tmp").c_str(), 0666);
  ASSERT_TRUE(files::WriteAtomic(path, "new", 0600).has_value());
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
}

TEST(WriteAtomic, FailureLeavesOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  // Mode 0500 stops new files in the folder, but the old file itself stays writable. A write
  // straight into it would succeed and show up as changed content.
  TempDir dir;
  std::string path = dir / "host.json";
  WriteFile(path, "old");
  ::chmod(dir.path().c_str(), 0500);
  auto r = files::WriteAtomic(path, "new", 0600);
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ReadFile(path), "old");
}

TEST(Files, MakeDirsAndExists) {
  TempDir dir;
  std::string deep = dir / "a/b/c";
  ASSERT_TRUE(files::MakeDirs(deep, 0700).has_value());
  EXPECT_EQ(ModeOf(deep), 0700u);
  EXPECT_TRUE(files::MakeDirs(deep, 0700).has_value());  // existing is fine
  EXPECT_EQ(files::Exists(deep).value(), true);
  EXPECT_EQ(files::Exists(dir / "nope").value(), false);
  WriteFile(dir / "file", "x");
  // A plain file is in the way, first as the folder itself and then as its parent.
  EXPECT_FALSE(files::MakeDirs(dir / "file", 0700).has_value());
  EXPECT_FALSE(files::MakeDirs(dir / "file/sub", 0700).has_value());
  auto missing = files::ReadAll(dir / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(files::kNotFound));
}

}  // namespace
}  // namespace orvane
