// A PulseAudio daemon of the test's own: its runtime, state and socket in a temporary folder,
// no system service, nothing from the user's session. Sinks are given as module-null-sink
// arguments; none gives a server without an output device. Env() names it for child processes;
// Use() also points this process's own libpulse clients at it; PlayTone is the sound a test
// captures. The one sound set-up of the C++ tests (the audio tests and the host end to end).
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/temp_dir.h"

namespace orvane::testing {

class PulseDaemon {
 public:
  // sink: module-null-sink arguments, e.g. "sink_name=out format=float32le rate=48000"; empty:
  // no sink at all.
  explicit PulseDaemon(const std::string& sink) {
    for (const char* sub : {"run", "state", "xdg"}) ::mkdir((dir_ / sub).c_str(), 0700);
    std::vector<std::string> argv = {"/usr/bin/pulseaudio", "-n",
                                     "--daemonize=no",      "--exit-idle-time=-1",
                                     "--use-pid-file=no",   "--log-target=stderr"};
    if (!sink.empty()) argv.insert(argv.end(), {"-L", "module-null-sink " + sink});
    argv.insert(argv.end(),
                {"-L", "module-native-protocol-unix socket=" + socket() + " auth-anonymous=1"});
    child_ = std::make_unique<Child>(argv, PrivateEnv());
    ok_ = WaitReady();
  }

  bool ok() const { return ok_; }
  std::string socket() const { return dir_ / "native"; }
  std::string server() const { return "unix:" + socket(); }
  std::string Log() { return child_->Output(); }
  // The environment a client process needs.
  std::vector<std::string> Env() const {
    auto env = PrivateEnv();
    env.push_back("PULSE_SERVER=" + server());
    return env;
  }
  void Use() const { ::setenv("PULSE_SERVER", server().c_str(), 1); }
  // Plays a sine tone of hz into the default sink for length, as a client process of its own
  // (what a program playing sound on the desktop is to the host's capture).
  std::unique_ptr<Child> PlayTone(int hz, std::chrono::seconds length) const {
    return std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
                                 "-f", "lavfi", "-i",
                                 "sine=frequency=" + std::to_string(hz) + ":sample_rate=48000",
                                 "-t", std::to_string(length.count()), "-f", "pulse", "tone"},
        Env());
  }

 private:
  std::vector<std::string> PrivateEnv() const {
    return {"HOME=" + dir_.path(), "PULSE_RUNTIME_PATH=" + (dir_ / "run"),
            "PULSE_STATE_PATH=" + (dir_ / "state"), "XDG_RUNTIME_DIR=" + (dir_ / "xdg"),
            "XDG_CONFIG_HOME=" + (dir_ / "xdg")};
  }
  bool WaitReady() {
    for (int i = 0; i < 400; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket().c_str());
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return true;
      if (child_->Wait(std::chrono::milliseconds(0)) >= 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  TempDir dir_;
  std::unique_ptr<Child> child_;
  bool ok_ = false;
};

}  // namespace orvane::testing
