// Child processes: their pipes and errors, and that they never outlive the host.
#include "capture/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "support/child.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace orvane::capture {
namespace {

using namespace std::chrono_literals;

// The state letter and parent of a process from /proc; state 0 when it is gone.
struct ProcState {
  char state = 0;
  pid_t ppid = 0;
};
ProcState StateOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return {};
  auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 2));
  ProcState s;
  rest >> s.state >> s.ppid;
  return s;
}

// The children of pid called name.
std::vector<pid_t> ChildrenOf(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  // Children forked by other threads of the parent are listed under those threads' tasks.
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task")) {
    std::ifstream f(task.path() / "children");
    for (pid_t pid; f >> pid;) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string c;
      if (std::getline(comm, c) && c == name) out.push_back(pid);
    }
  }
  return out;
}

bool Gone(pid_t pid) {
  char s = StateOf(pid).state;
  return s == 0 || s == 'Z' || s == 'X';
}

// A host killed without warning (a crash, kill -9) takes its encoders with it: left alone they
// would go on grabbing the screen into a port that any local process could bind.
TEST(Process, ChildDiesWithTheHostThatStartedIt) {
  testing::Child host({SPAWN_CHILD});
  ASSERT_TRUE(host.WaitForOutput("started", 30s)) << host.Output();
  std::vector<pid_t> kids = ChildrenOf(host.pid(), "sleep");
  ASSERT_EQ(kids.size(), 1u);
  pid_t sleeper = kids[0];
  // The thread that started it has ended, and the child lives on.
  EXPECT_FALSE(Gone(sleeper));
  host.Signal(SIGKILL);
  EXPECT_EQ(host.Wait(30s), 128 + SIGKILL);
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!Gone(sleeper) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Gone(sleeper)) << "the child outlived the host";
  if (!Gone(sleeper)) ::kill(sleeper, SIGKILL);
}

// A child started from a short-lived thread keeps running until it is stopped: only the end of
// the whole process ends it. `cat` exits 0 at the end of its input, 137 when killed.
TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  Result<std::unique_ptr<Process>> cat;
  std::thread([&] { cat = StartProcess({{"cat"}, true, false}); }).join();
  ASSERT_THAT(cat, IsOk());
  std::string line = "still here\n";
  EXPECT_TRUE((*cat)->WriteStdin({reinterpret_cast<const uint8_t*>(line.data()), line.size()}));
  (*cat)->CloseStdin();
  EXPECT_EQ((*cat)->WaitFor(30s), 0);
}

TEST(Process, StartErrorsNameTheProgram) {
  testing::TempDir dir;
  std::string plain = dir / "plain", junk = dir / "junk";
  testing::WriteFile(plain, "not a program\n");
  testing::WriteFile(junk, "\x01\x02 not a program either\n");
  std::filesystem::permissions(plain, std::filesystem::perms(0600));
  std::filesystem::permissions(junk, std::filesystem::perms(0700));
  struct Case {
    std::string program, text;
  } cases[] = {
      {"orvane-no-such-program", "\"orvane-no-such-program\": no such file or directory"},
      {"/nonexistent/ffmpeg", "\"/nonexistent/ffmpeg\": no such file or directory"},
      {plain, Format("%q: permission denied", plain)},
      {junk, Format("%q: exec format error", junk)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto p = StartProcess({{c.program}});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.text);
  }
}

}  // namespace
}  // namespace orvane::capture
