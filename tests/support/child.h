// A child process for end-to-end tests: its standard error is collected, it can be signalled,
// and it is killed and reaped when the object goes away.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

class Child {
 public:
  // Starts argv with extra environment entries ("NAME=value") added to this process's.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.push_back(*e);
    for (const auto& e : env) {
      auto eq = e.find('=');
      std::erase_if(envs,
                    [&](const std::string& x) { return x.compare(0, eq + 1, e, 0, eq + 1) == 0; });
      envs.push_back(e);
    }
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 2);
      ::dup2(out[1], 1);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
          eof_ = true;
          break;
        }
        std::lock_guard lock(mu_);
        output_.append(buf, size_t(n));
      }
    });
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or -1 when it did not end in time (a signal death gives 128 + signal).
  int Wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!exited_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // What it wrote last may still be in the pipe: let the reader drain it (a grandchild
        // that keeps the pipe open must not hold the test up for long).
        for (int i = 0; i < 100 && !eof_; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        break;
      }
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }

  // Waits until the output holds text; false when the limit passes or the child ended first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Output().find(text) != std::string::npos) return true;
      int status = 0;
      if (!exited_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (exited_) {
        for (int i = 0; i < 100 && !eof_; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Output().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  std::atomic<bool> eof_{false};
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string output_;
};

}  // namespace orvane::testing
