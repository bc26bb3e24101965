// How the application opens its page while it has no window of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "app/desktop.h"
#include "support/temp_dir.h"

namespace orvane {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Sets PATH for the scope of a test and puts the old one back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

void Program(const std::string& path, mode_t mode) {
  WriteFile(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), mode);
}

TEST(OpenPage, AnApplicationWindowOfChromiumWhenThereIsOneElseTheDesktopsBrowser) {
  const std::string url = "http://127.0.0.1:4000/?k=abc";
  TempDir empty, both, plain;
  Program(both / "google-chrome", 0755);
  Program(both / "chromium", 0755);
  Program(plain / "chromium", 0644);  // not runnable: not a browser to start
  struct Case {
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {empty.path(), {"xdg-open", url}},
      {plain.path(), {"xdg-open", url}},
      {"::" + both.path(), {both / "chromium", "--app=" + url}},
      {empty.path() + ":" + both.path(), {both / "chromium", "--app=" + url}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedPath scoped(c.path);
    EXPECT_EQ(app::OpenPageCommand(url), c.want);
  }
}

}  // namespace
}  // namespace orvane
