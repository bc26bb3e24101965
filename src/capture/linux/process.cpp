// Child processes: the child gets only its three standard descriptors (every other descriptor of
// the host is closed for it), default signal handling and an empty signal mask, whatever threads
// of the host have blocked, and it dies with the host. The kernel sends a child its parent-death
// signal when the thread that forked it ends, not the process, so every child is forked by one
// thread that lives as long as the process (the spawner): then an encoder is killed when the
// host goes, however it goes (a crash, kill -9), and never when some request's thread ends.
// Without that, encoders of a crashed host would go on grabbing the screen into a port another
// local process could then bind.
#include "capture/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/strings.h"

extern char** environ;

namespace orvane::capture {
namespace {

int StatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

class SpawnedProcess final : public Process {
 public:
  SpawnedProcess(pid_t pid, int stdin_fd, int stderr_fd)
      : pid_(pid), stdin_(stdin_fd), stderr_(stderr_fd) {}

  ~SpawnedProcess() override {
    Kill();
    Wait();
    CloseStdin();
    if (stderr_ >= 0) ::close(stderr_);
  }

  Result<> WriteStdin(std::span<const uint8_t> data) override {
    int fd;
    {
      std::lock_guard lock(mu_);
      if (stdin_ < 0 || stdin_closing_) return Fail("write stdin: pipe closed");
      ++writers_;
      fd = stdin_;
    }
    // A write to a pipe whose reader is gone raises SIGPIPE, which would end the host: block it
    // on this thread for the write and take a pending one away before unblocking.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    int err = 0;
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += size_t(n);
    }
    if (err == EPIPE) {
      timespec zero{};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    {
      std::lock_guard lock(mu_);
      if (--writers_ == 0 && stdin_closing_ && stdin_ >= 0) {
        ::close(stdin_);
        stdin_ = -1;
      }
    }
    if (err != 0) return Errorf("write stdin: %s", ErrnoText(err));
    return {};
  }

  void CloseStdin() override {
    std::lock_guard lock(mu_);
    stdin_closing_ = true;
    // With a write in progress the writer closes it when it returns, so the descriptor is never
    // closed (and reused) under it.
    if (writers_ == 0 && stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
  }

  size_t ReadStderr(char* buf, size_t size) override {
    if (stderr_ < 0) return 0;
    for (;;) {
      ssize_t n = ::read(stderr_, buf, size);
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return 0;
    }
  }

  void Kill() override {
    // Only while the pid is ours: after reaping it may name another process.
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  int Wait() override {
    // Wait without reaping, then reap under the lock, so Kill never signals a reused pid.
    siginfo_t info{};
    while (!Reaped() && ::waitid(P_PID, pid_t(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    return Reap();
  }

  std::optional<int> WaitFor(std::chrono::milliseconds timeout) override {
    auto until = std::chrono::steady_clock::now() + timeout;
    auto step = std::chrono::milliseconds(1);
    for (;;) {
      siginfo_t info{};
      info.si_pid = 0;
      if (Reaped() || (::waitid(P_PID, pid_t(pid_), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
                       info.si_pid != 0)) {
        return Reap();
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(step);
      step = std::min(step * 2, std::chrono::milliseconds(20));
    }
  }

 private:
  bool Reaped() {
    std::lock_guard lock(mu_);
    return reaped_;
  }
  int Reap() {
    std::lock_guard lock(mu_);
    if (!reaped_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      status_ = StatusOf(status);
    }
    return status_;
  }

  const pid_t pid_;
  std::mutex mu_;
  int stdin_;
  bool stdin_closing_ = false;
  int writers_ = 0;
  const int stderr_;
  bool reaped_ = false;
  int status_ = -1;
};

void ClosePair(int p[2]) {
  for (int i = 0; i < 2; ++i) {
    if (p[i] >= 0) ::close(p[i]);
  }
}

// Runs jobs one at a time on the thread that forks every child. Made on first use and kept until
// the process exits (the lifetime the parent-death signal needs); owned by the function-local
// static below, which stops and joins it at exit.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner spawner;
    return spawner;
  }

  // Runs job on the spawner thread and answers its result.
  int Run(const std::function<int()>& job) {
    std::packaged_task<int()> task(job);
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner()
      : thread_([this](std::stop_token stop) {
          for (;;) {
            std::packaged_task<int()> task;
            {
              std::unique_lock lock(mu_);
              if (!cv_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
              task = std::move(jobs_.front());
              jobs_.pop_front();
            }
            task();
          }
        }) {}

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::packaged_task<int()>> jobs_;
  std::jthread thread_;  // last: it uses the members above
};

// The program's path: as given when it names a folder, else the first executable of that name on
// the search path (resolved before the fork, where the child may only make async-signal-safe
// calls). Empty when there is none.
std::string Resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = end > at ? dirs.substr(at, end - at) : ".";
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

// Tells the parent why the child could not run program, and ends the child.
[[noreturn]] void ReportAndExit(int report, int err) {
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// In the child between fork and exec: async-signal-safe calls only. Reports the errno of a
// failure on the descriptor report (close-on-exec, so a successful exec closes it silently).
[[noreturn]] void ExecChild(pid_t parent, int stdin_fd, int stderr_fd, int report, const char* path,
                            char* const* argv) {
  auto fail = [&report](int err) { ReportAndExit(report, err); };
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The host may have gone between the fork and the line above: then no signal would come.
  if (::getppid() != parent) ::_exit(127);
  int null_in = stdin_fd >= 0 ? stdin_fd : ::open("/dev/null", O_RDONLY);
  int null_out = ::open("/dev/null", O_WRONLY);
  int err_out = stderr_fd >= 0 ? stderr_fd : null_out;
  if (null_in < 0 || null_out < 0) fail(errno);
  if (::dup2(null_in, 0) < 0 || ::dup2(null_out, 1) < 0 || ::dup2(err_out, 2) < 0) fail(errno);
  if (report != 3) {
    if (::dup3(report, 3, O_CLOEXEC) < 0) fail(errno);
    report = 3;
  }
  ::close_range(4, ~0U, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, environ);
  ReportAndExit(report, errno);
}

}  // namespace

Result<std::unique_ptr<Process>> StartProcess(const ProcessSpec& spec) {
  if (spec.argv.empty()) return Fail("no program");
  const std::string& program = spec.argv[0];
  std::string path = Resolve(program);
  if (path.empty()) return Errorf("%q: %s", program, ErrnoText(ENOENT));
  int in[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  if (spec.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) {
    return Errorf("%q: pipe: %s", program, ErrnoText(errno));
  }
  if ((spec.pipe_stderr && ::pipe2(err, O_CLOEXEC) != 0) || ::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ClosePair(in);
    ClosePair(err);
    return Errorf("%q: pipe: %s", program, ErrnoText(e));
  }
  std::vector<char*> args;
  for (const auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t parent = ::getpid();
  pid_t pid = Spawner::Get().Run([&]() -> int {
    pid_t child = ::fork();
    if (child == 0) ExecChild(parent, in[0], err[1], report[1], path.c_str(), args.data());
    return child < 0 ? -errno : child;
  });
  if (in[0] >= 0) ::close(in[0]);
  if (err[1] >= 0) ::close(err[1]);
  ::close(report[1]);
  int exec_error = 0;
  if (pid > 0) {
    int got = 0;
    ssize_t n;
    while ((n = ::read(report[0], &got, sizeof got)) < 0 && errno == EINTR) {
    }
    if (n == ssize_t(sizeof got)) {
      exec_error = got;
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ::close(report[0]);
  if (pid <= 0 || exec_error != 0) {
    if (in[1] >= 0) ::close(in[1]);
    if (err[0] >= 0) ::close(err[0]);
    return Errorf("%q: %s", program, ErrnoText(pid <= 0 ? -pid : exec_error));
  }
  return std::unique_ptr<Process>(new SpawnedProcess(pid, in[1], err[0]));
}

}  // namespace orvane::capture
