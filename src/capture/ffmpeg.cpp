/*
 * Runs FFmpeg as a child process and turns the RTP it sends to a loopback socket into packets for
 * a callback. Start puts socket, process and callback in one shared block, then begins a reading
 * and a waiting thread that both hold it. The process's exit or Stop shuts the socket, which ends
 * the reader; the waiter then completes the future.
 */
#include "capture/ffmpeg.h"

#include "base/format.h"
#include "base/log.h"
#include "capture/platform.h"
#include "capture/process.h"
#include "capture/reaper.h"
#include "capture/udp.h"

namespace orvane::capture {

// Held jointly by the Stream and both threads, so the threads can outlast the Stream. reader_ended
// passes from reader to waiter, done from waiter to the outside.
struct Stream::Shared {
  std::unique_ptr<UdpListener> conn;
  std::unique_ptr<Process> proc;
  proto::PacketSink sink;
  std::promise<void> reader_ended;
  std::promise<void> done;
  std::shared_future<void> done_future;
};

namespace {

void ReadPackets(Stream::Shared& s) {
  uint8_t buf[kDatagramBuffer];
  for (;;) {
    long n = s.conn->Receive(buf, sizeof buf);
    if (n < 0) break;
    // Each packet gets its own buffer of exactly its size: it travels on to the tracks as is.
    std::vector<uint8_t> bytes(buf, buf + n);
    auto packet = proto::RtpPacket::Parse(std::move(bytes));
    if (!packet) continue;
    s.sink(std::move(*packet));
  }
  s.reader_ended.set_value();
}

void WaitForExit(Stream::Shared& s) {
  LineSplitter lines;
  char buf[4096];
  // Reading until the pipe ends also keeps FFmpeg from blocking on a full stderr pipe, so the
  // drain comes before Wait.
  for (size_t n; (n = s.proc->ReadStderr(buf, sizeof buf)) > 0;) {
    for (const auto& line : lines.Feed(std::string_view(buf, n))) {
      log::Printf("%s%s", "ffmpeg: ", line);
    }
  }
  for (const auto& line : lines.Flush()) log::Printf("%s%s", "ffmpeg: ", line);
  s.proc->Wait();
  // Nothing arrives from a process that is gone: end the reading thread, also when nobody calls
  // Stop, and report the end only after the last packet was handed over.
  s.conn->Shutdown();
  s.reader_ended.get_future().wait();
  s.done.set_value();
}

}  // namespace

Stream::Stream(std::shared_ptr<Shared> shared, bool with_stdin)
    : shared_(std::move(shared)), with_stdin_(with_stdin) {}

Stream::~Stream() {
  Stop();
  Reaper::Get().Adopt(std::move(reader_));
  Reaper::Get().Adopt(std::move(waiter_));
}

void Stream::Stop() {
  std::call_once(once_, [this] {
    if (with_stdin_) shared_->proc->CloseStdin();
    // The kill also frees a WriteStdin blocked on a full pipe, as the pipe's reader is gone.
    shared_->proc->Kill();
    shared_->conn->Shutdown();
  });
}

std::shared_future<void> Stream::Done() const { return shared_->done_future; }

Result<> Stream::WriteStdin(std::span<const uint8_t> data) {
  if (!with_stdin_) return Fail("write stdin: no pipe");
  return shared_->proc->WriteStdin(data);
}

Result<std::shared_ptr<Stream>> Start(const ArgBuilder& args, bool with_stdin,
                                      proto::PacketSink sink) {
  return Start(FFmpegPath(), args, with_stdin, std::move(sink));
}

Result<std::shared_ptr<Stream>> Start(const std::string& program, const ArgBuilder& args,
                                      bool with_stdin, proto::PacketSink sink) {
  auto shared = std::make_shared<Stream::Shared>();
  shared->conn = ORV_TRY(ListenLoopback(kReceiveBuffer));
  ProcessSpec spec;
  spec.argv = {program};
  // The socket is bound before the process starts, so the port is known here and early packets
  // wait in its buffer.
  auto list = args(shared->conn->Port());
  spec.argv.insert(spec.argv.end(), list.begin(), list.end());
  spec.pipe_stdin = with_stdin;
  spec.pipe_stderr = true;
  shared->proc = ORV_TRY_WRAP(StartProcess(spec), "start ffmpeg");
  shared->sink = std::move(sink);
  // Taken before the threads start, and once only: a second get_future on the same promise would
  // throw.
  shared->done_future = shared->done.get_future().share();

  auto stream = std::make_shared<Stream>(shared, with_stdin);
  stream->reader_ = std::jthread([shared] { ReadPackets(*shared); });
  stream->waiter_ = std::jthread([shared] { WaitForExit(*shared); });
  return stream;
}

std::vector<std::string> LineSplitter::Feed(std::string_view chunk) {
  pending_.append(chunk);
  std::vector<std::string> out;
  size_t start = 0;
  // Fed "ab\r\ncd", this returns "ab" and keeps "cd" pending; a later "\n" completes it as "cd".
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = pending_.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(std::move(line));
  }
  pending_.erase(0, start);
  return out;
}

std::vector<std::string> LineSplitter::Flush() {
  std::vector<std::string> out;
  // A lone "\r" is an empty line cut off before its "\n", so it is dropped like one.
  if (!pending_.empty() && pending_ != "\r") out.push_back(std::move(pending_));
  pending_.clear();
  return out;
}

}  // namespace orvane::capture
