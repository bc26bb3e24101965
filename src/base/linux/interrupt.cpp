/*
 * Turns SIGINT and SIGTERM into a cancelled context by way of a pipe: the handler writes a byte,
 * and a watcher thread polling the read end calls Cancel outside signal context. The handler finds
 * the pipe through one process-wide variable, so one watch at a time is expected. Stop, which the
 * destructor also runs, restores the default signal actions, then wakes and joins the thread
 * before closing both ends.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "base/interrupt.h"

namespace orvane {
namespace {

// The write end of the self-pipe; the handler may only touch async-signal-safe state.
std::atomic<int> g_pipe_write{-1};

void OnSignal(int) {
  int fd = g_pipe_write.load();
  if (fd >= 0) {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
  }
}

class SignalWatch final : public InterruptWatch {
 public:
  SignalWatch(Context ctx, int read_fd, int write_fd) : read_(read_fd), write_(write_fd) {
    thread_ = std::jthread([this, ctx] {
      while (!done_.load()) {
        pollfd p{read_, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
          char buf[16];
          // done_ is read again because Stop's own wake-up byte must not cancel the context.
          if (::read(read_, buf, sizeof buf) > 0 && !done_.load()) ctx.Cancel();
        }
      }
    });
  }
  ~SignalWatch() override { Stop(); }

  void Stop() override {
    // The first caller does the work; later calls, the destructor's included, return at once.
    if (stopped_.exchange(true)) return;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGINT, &dfl, nullptr);
    ::sigaction(SIGTERM, &dfl, nullptr);
    g_pipe_write.store(-1);
    // The flag, and a byte that wakes the poll at once.
    done_.store(true);
    char c = 0;
    [[maybe_unused]] ssize_t n = ::write(write_, &c, 1);
    if (thread_.joinable()) thread_.join();
    ::close(read_);
    ::close(write_);
  }

 private:
  int read_, write_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

}  // namespace

Result<std::unique_ptr<InterruptWatch>> WatchInterrupt(Context ctx) {
  int fds[2];
  // Non-blocking, so a full pipe cannot hang the signal handler.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Errorf("interrupt pipe: %s", std::strerror(errno));
  }
  // Set before the handlers are installed, so the first signal already finds the pipe.
  g_pipe_write.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return std::unique_ptr<InterruptWatch>(new SignalWatch(std::move(ctx), fds[0], fds[1]));
}

}  // namespace orvane
