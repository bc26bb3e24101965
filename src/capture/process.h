// capture/process.h: one child process with optional pipes, for the FFmpeg runs.
//
// Linux: fork and exec from one long-lived thread, with pipes and a parent-death signal, so that
// the child dies with the host (capture/linux/process.cpp). Windows: CreateProcessW, hidden
// (CREATE_NO_WINDOW), inheriting only its own pipe ends, inside a job object that kills it when
// the host goes away (capture/win/process.cpp). Without a pipe, standard input and standard error
// are the null device; standard output always is.
//
// Threads: WriteStdin, ReadStderr and Wait may each run on their own thread while another thread
// calls Kill or CloseStdin; Kill and CloseStdin are harmless when repeated or after the exit.
// The destructor kills a process that still runs and reaps it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvane::capture {

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is the program: a path, or a name on the search path
  bool pipe_stdin = false;
  bool pipe_stderr = false;
};

class Process {
 public:
  virtual ~Process() = default;
  // Writes all of data; an error once the pipe is closed or the process is gone.
  virtual Result<> WriteStdin(std::span<const uint8_t> data) = 0;
  // Closes our end of standard input; a write in progress finishes (or fails) first.
  virtual void CloseStdin() = 0;
  // Up to size bytes of standard error; 0 at its end (the process exited) or without a pipe.
  virtual size_t ReadStderr(char* buf, size_t size) = 0;
  // Ends the process at once.
  virtual void Kill() = 0;
  // Blocks until the process has exited; its exit status (128 + signal for a signal death).
  virtual int Wait() = 0;
  // Like Wait, but gives up after timeout.
  virtual std::optional<int> WaitFor(std::chrono::milliseconds timeout) = 0;
};

// Starts spec.argv; the error names the program ("\"ffmpeg\": no such file or directory").
Result<std::unique_ptr<Process>> StartProcess(const ProcessSpec& spec);

// The creation flags the Windows adapter passes to CreateProcessW: no console window
// (CREATE_NO_WINDOW, 0x08000000), an explicit list of inherited handles
// (EXTENDED_STARTUPINFO_PRESENT, 0x00080000), and created suspended (0x00000004) so that it is in
// its job before it runs.
inline constexpr uint32_t kCreateNoWindow = 0x08000000;
inline constexpr uint32_t kWindowsCreationFlags = kCreateNoWindow | 0x00080000 | 0x00000004;

}  // namespace orvane::capture
