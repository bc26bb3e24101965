// Child processes through posix_spawn: the child gets only its three standard descriptors (every
// other descriptor of the host is closed for it), default signal handling and an empty signal
// mask, whatever threads of the host have blocked.
#include "capture/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/format.h"

extern char** environ;

namespace orvane::capture {
namespace {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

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

}  // namespace

Result<std::unique_ptr<Process>> StartProcess(const ProcessSpec& spec) {
  if (spec.argv.empty()) return Fail("no program");
  const std::string& program = spec.argv[0];
  int in[2] = {-1, -1}, err[2] = {-1, -1};
  if (spec.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) {
    return Errorf("%q: pipe: %s", program, ErrnoText(errno));
  }
  if (spec.pipe_stderr && ::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ClosePair(in);
    return Errorf("%q: pipe: %s", program, ErrnoText(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (spec.pipe_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  bool search = program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), environ)
                  : posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (in[0] >= 0) ::close(in[0]);
  if (err[1] >= 0) ::close(err[1]);
  if (rc != 0) {
    if (in[1] >= 0) ::close(in[1]);
    if (err[0] >= 0) ::close(err[0]);
    return Errorf("%q: %s", program, ErrnoText(rc));
  }
  return std::unique_ptr<Process>(new SpawnedProcess(pid, in[1], err[0]));
}

}  // namespace orvane::capture
