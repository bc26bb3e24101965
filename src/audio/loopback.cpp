#include "audio/loopback.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "capture/args.h"
#include "capture/ffmpeg.h"
#include "capture/platform.h"
#include "capture/reaper.h"

namespace orvane::audio {
namespace {

// What the capture thread and the stop function share.
struct Run {
  Context ctx;
  BytePipe pipe;
  std::promise<void> done;
};

// Moves what the capture writes into the encoder's standard input until the pipe ends or the
// encoder is gone; then it fails the pipe, so the capture stops instead of waiting for a reader.
void CopyToEncoder(Run& run, capture::Stream& encoder) {
  uint8_t buf[16384];
  for (;;) {
    auto n = run.pipe.Read(buf, sizeof buf);
    if (!n || *n == 0) return;
    if (auto w = encoder.WriteStdin(std::span<const uint8_t>(buf, *n)); !w) {
      run.pipe.CloseRead(w.error().Wrap("encoder stopped"));
      return;
    }
  }
}

void CaptureTask(const std::shared_ptr<Run>& run, const std::string& program,
                 proto::PacketSink sink) {
  std::shared_ptr<capture::Stream> encoder;
  std::jthread copier;
  std::atomic<bool> started{false};

  writerFunc writer = [&](std::span<const uint8_t> data) -> Result<> {
    // Before the encoder runs the samples have nowhere to go.
    if (!started.load()) return {};
    return run->pipe.Write(data);
  };
  FormatCallback on_format = [&](int rate, int channels, bool is_float) {
    auto args = [&](int port) {
      return capture::AudioArgs(is_float ? "f32le" : "s16le", rate, channels, port);
    };
    auto s = capture::Start(program, args, true, sink);
    if (!s) {
      log::Printf("audio encoder: %v", s.error());
      run->ctx.Cancel();
      return;
    }
    encoder = *s;
    copier = std::jthread([run, enc = encoder] { CopyToEncoder(*run, *enc); });
    started = true;
  };

  // Stopping also frees a capture that waits in the pipe for a stalled encoder.
  auto on_cancel =
      run->ctx.OnCancel([run] { run->pipe.CloseRead(Error("audio capture stopped")); });
  Result<> result = Capture(run->ctx, writer, on_format);
  if (!result && !run->ctx.Done()) log::Printf("audio capture: %v", result.error());

  run->pipe.CloseWrite();
  if (encoder) {
    encoder->Stop();
    // Done only once the encoder's last packet was handed over.
    encoder->Done().wait();
  }
  if (copier.joinable()) copier.join();
  encoder.reset();
  run->done.set_value();
}

// Owns the capture thread; the last holder of the stop function lets it go to the reaper, since
// that holder may sit in a lock that the packet callback waits for.
struct Owner {
  std::shared_ptr<Run> run;
  std::jthread thread;
  ~Owner() {
    run->ctx.Cancel();
    capture::Reaper::Get().Adopt(std::move(thread));
  }
};

}  // namespace

Result<capture::Instance> LoopbackAudio(proto::PacketSink sink) {
  return LoopbackAudioWith(capture::FFmpegPath(), std::move(sink));
}

Result<capture::Instance> LoopbackAudioWith(const std::string& program, proto::PacketSink sink) {
  auto run = std::make_shared<Run>();
  std::shared_future<void> done = run->done.get_future().share();
  auto owner = std::make_shared<Owner>();
  owner->run = run;
  owner->thread = std::jthread([run, program, sink = std::move(sink)]() mutable {
    CaptureTask(run, program, std::move(sink));
  });
  return capture::Instance{[owner] { owner->run->ctx.Cancel(); }, done};
}

}  // namespace orvane::audio
