// The main of every test program: GoogleTest's, plus a stall watch.
//
// A test that hangs (a lock taken in the wrong order, a join that never returns) otherwise
// shows only as CTest's timeout of the whole program, with no hint where it stopped. When one
// test (its fixture's set-up and tear-down included) runs longer than ORVANE_TEST_STALL_S
// seconds (150 by default, 0 turns the watch off), the watch prints every thread's stack of
// this process through gdb, when gdb is installed, and aborts.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

class StallWatch : public testing::EmptyTestEventListener {
 public:
  explicit StallWatch(std::chrono::seconds limit) : limit_(limit) {
    thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  }
  ~StallWatch() override {
    thread_.request_stop();
    cv_.notify_all();
  }

  void OnTestStart(const testing::TestInfo& info) override {
    std::lock_guard lock(mu_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    started_ = std::chrono::steady_clock::now();
    running_ = true;
    cv_.notify_all();
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard lock(mu_);
    running_ = false;
    cv_.notify_all();
  }

 private:
  void watch(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (!running_) {
        cv_.wait(lock, stop, [&] { return running_; });
        continue;
      }
      auto deadline = started_ + limit_;
      auto start = started_;
      if (cv_.wait_until(lock, stop, deadline, [&] { return !running_ || started_ != start; }))
        continue;
      if (stop.stop_requested()) return;
      std::string name = name_;
      lock.unlock();
      report(name);
      std::abort();
    }
  }

  void report(const std::string& name) {
    std::fprintf(stderr, "\n*** %s still running after %lld s: the stacks of every thread follow\n",
                 name.c_str(), static_cast<long long>(limit_.count()));
    std::fflush(stderr);
    // The child attaches to us: allowed for it even where ptrace is limited to ancestors.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    std::string pid = std::to_string(::getpid());
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(STDERR_FILENO, STDOUT_FILENO);
      ::execlp("gdb", "gdb", "-p", pid.c_str(), "-batch", "-nx", "-iex",
               "set print thread-events off", "-ex", "thread apply all bt 30",
               static_cast<char*>(nullptr));
      std::fprintf(stderr, "(gdb is not installed: no stacks)\n");
      ::_exit(127);
    }
    if (child > 0) {
      int status = 0;
      ::waitpid(child, &status, 0);
    }
    std::fflush(stderr);
  }

  const std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string name_;
  std::chrono::steady_clock::time_point started_;
  bool running_ = false;
  std::jthread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  long limit = 150;
  if (const char* v = std::getenv("ORVANE_TEST_STALL_S")) limit = std::strtol(v, nullptr, 10);
  if (limit > 0) {
    // Owned by GoogleTest's listener list from here on.
    testing::UnitTest::GetInstance()->listeners().Append(
        new StallWatch(std::chrono::seconds(limit)));
  }
  return RUN_ALL_TESTS();
}
