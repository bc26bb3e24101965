// capture/ffmpeg.h: one running FFmpeg process and the loopback socket that receives its RTP.
//
// Start opens a UDP socket on 127.0.0.1 (a port of the system's choice, 8 MiB receive buffer),
// builds the command line for that port and starts FFmpeg. Two threads belong to each Stream:
// the reading thread receives datagram after datagram (1600-byte buffer), parses each as RTP,
// drops what does not parse and hands the rest to the packet callback (it is the only caller of
// the callback); the waiting thread logs FFmpeg's standard error line by line with the prefix
// "ffmpeg: ", waits for the exit, ends the reading thread and then makes Done ready. So once Done
// is ready, the callback is not called again.
//
// Stop (any thread, any number of times, also after the exit) closes standard input, kills the
// process and shuts the socket; it does not wait. Dropping the last reference stops the process
// too; its threads are joined by the Reaper, never by the thread that lets go (which may hold a
// lock that the callback waits for).
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "proto/rtp.h"

namespace orvane::capture {

inline constexpr int kReceiveBuffer = 8 << 20;
inline constexpr size_t kDatagramBuffer = 1600;

// Builds FFmpeg's arguments (without the program) for the UDP port that receives the RTP.
using ArgBuilder = std::function<std::vector<std::string>(int port)>;

class Stream {
 public:
  struct Shared;
  Stream(std::shared_ptr<Shared> shared, bool with_stdin);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void Stop();
  // Ready once the process has exited and the reading thread has ended.
  std::shared_future<void> Done() const;
  // Writes to the process's standard input (only with standard input); blocks while FFmpeg does
  // not read, fails once it is gone.
  Result<> WriteStdin(std::span<const uint8_t> data);

 private:
  friend Result<std::shared_ptr<Stream>> Start(const std::string& program, const ArgBuilder& args,
                                               bool with_stdin, proto::PacketSink sink);
  std::shared_ptr<Shared> shared_;
  bool with_stdin_;
  std::once_flag once_;
  std::jthread reader_;
  std::jthread waiter_;
};

// Starts FFmpeg (FFmpegPath) with args; "start ffmpeg: ..." when it cannot be started.
Result<std::shared_ptr<Stream>> Start(const ArgBuilder& args, bool with_stdin,
                                      proto::PacketSink sink);
// The same with another program (a path or a name on the search path).
Result<std::shared_ptr<Stream>> Start(const std::string& program, const ArgBuilder& args,
                                      bool with_stdin, proto::PacketSink sink);

// Splits standard-error output into lines across chunks: Feed returns the complete lines (without
// line ends, empty ones left out); Flush what remains at the end.
class LineSplitter {
 public:
  std::vector<std::string> Feed(std::string_view chunk);
  std::vector<std::string> Flush();

 private:
  std::string pending_;
};

}  // namespace orvane::capture
