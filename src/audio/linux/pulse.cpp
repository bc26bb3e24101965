// The loopback capture on Linux: the monitor source of PulseAudio's default sink, recorded through
// the asynchronous API on its threaded main loop, in the sink's own sample format. The steps and
// their error prefixes follow the Windows capture, so both report alike: the sound server stands
// in for the device enumerator, its default sink for the default output.
#include <pulse/pulseaudio.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "audio/loopback.h"
#include "base/format.h"
#include "base/strings.h"

namespace orvane::audio {
namespace {

std::string PulseError(pa_context* c) { return ErrorText(pa_strerror(pa_context_errno(c))); }

// Shared between the caller's thread and the main loop's own thread, with the loop's lock guarding
// the PulseAudio objects. Callbacks run on the loop thread, store what they were given and signal;
// the waiting side then looks at the state again. Open must succeed before packets are asked for,
// because the other methods use the context and stream without null checks.
class PulseLoopback final : public LoopbackDevice {
 public:
  // Also cleans up after an Open that stopped halfway, hence the null checks. The lock is given up
  // before the stop, which waits for the loop thread to end; that thread needs the lock to finish.
  ~PulseLoopback() override {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  Result<> Open() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) {
      return Fail("device enumerator: cannot start the sound main loop");
    }
    // Held to the end of Open, so no callback can slip in between reading a state and starting to
    // wait for its change.
    Locked lock(loop_);
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Orvane Remote");
    if (!ctx_) return Fail("device enumerator: cannot make a sound context");
    pa_context_set_state_callback(ctx_, &PulseLoopback::Signal, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Errorf("device enumerator: %s", PulseError(ctx_));
    }
    for (;;) {
      pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) return Errorf("device enumerator: %s", PulseError(ctx_));
      // Lets go of the lock while it sleeps. A wake-up only says that something happened, so the
      // loop reads the state afresh.
      pa_threaded_mainloop_wait(loop_);
    }

    // The default output and its format.
    ORV_TRY(
        Await(pa_context_get_server_info(ctx_, &PulseLoopback::OnServer, this), "default output"));
    if (sink_name_.empty()) return Fail("default output: no output device");
    ORV_TRY(Await(
        pa_context_get_sink_info_by_name(ctx_, sink_name_.c_str(), &PulseLoopback::OnSink, this),
        "default output"));
    if (monitor_.empty()) return Errorf("default output: no sink %q", sink_name_);

    pa_sample_spec spec = sink_spec_;
    format_.channels = spec.channels;
    format_.sample_rate = int(spec.rate);
    switch (spec.format) {
      case PA_SAMPLE_S24_32LE:
      case PA_SAMPLE_S24_32BE:
        // The container size alone would give 32 and pass the check below; with 24 the format is
        // refused as unsupported.
        format_.bits = 24;  // 24 significant bits in a 32-bit container, as Windows reports it
        break;
      default:
        format_.bits = int(pa_sample_size(&spec)) * 8;
    }
    ORV_TRY(CheckMixFormat(format_));
    // 16-bit mixes are recorded as signed integers, 32-bit ones (float or integer) as float.
    spec.format = format_.bits == 16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
    // Computed after the format was replaced, so it describes the recorded frames: stereo float is
    // 2 * 4 = 8 bytes.
    format_.block_align = int(pa_frame_size(&spec));

    stream_ = pa_stream_new(ctx_, "loopback", &spec, &sink_map_);
    if (!stream_) return Errorf("activate: %s", PulseError(ctx_));
    pa_stream_set_state_callback(stream_, &PulseLoopback::OnStreamState, this);
    pa_buffer_attr attr;
    // The value -1 leaves a field to the server's choice.
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    // Fragments of 10 ms keep the delay near that of the Windows engine's 20 ms buffer.
    attr.fragsize = uint32_t(pa_usec_to_bytes(10000, &spec));
    // The stream starts corked, that is paused, and is let go once it is ready, so a failure to
    // start is reported as a step of its own.
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, monitor_.c_str(), &attr, flags) < 0) {
      return Errorf("initialize: %s", PulseError(ctx_));
    }
    for (;;) {
      pa_stream_state_t st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) return Errorf("initialize: %s", PulseError(ctx_));
      pa_threaded_mainloop_wait(loop_);
    }
    ORV_TRY(Await(pa_stream_cork(stream_, 0, &PulseLoopback::OnSuccess, this), "start"));
    return {};
  }

  MixFormat Format() const override { return format_; }

  // Counts the frames in all queued fragments, while GetBuffer hands out one fragment. CaptureLoop
  // only compares the number with 0 and takes the size to write from the packet.
  Result<uint32_t> NextPacketSize() override {
    Locked lock(loop_);
    ORV_TRY(Healthy());
    size_t n = pa_stream_readable_size(stream_);
    if (n == size_t(-1)) return Errorf("next packet size: %s", PulseError(ctx_));
    return uint32_t(n / size_t(format_.block_align));
  }

  Result<CapturePacket> GetBuffer() override {
    Locked lock(loop_);
    ORV_TRY(Healthy());
    const void* data = nullptr;
    size_t n = 0;
    if (pa_stream_peek(stream_, &data, &n) < 0) return Errorf("get buffer: %s", PulseError(ctx_));
    CapturePacket p;
    p.frames = uint32_t(n / size_t(format_.block_align));
    // An empty queue has no fragment to give back, so this must return before the drop.
    if (n == 0) return p;
    // A hole in the stream has no data: it is silence. Data is copied so the fragment can be
    // given back at once.
    if (data) {
      buffer_.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
      // Points into buffer_, so the bytes last only until the next GetBuffer call that brings
      // data, or until the device is destroyed.
      p.data = buffer_.data();
    } else {
      p.silent = true;
    }
    // Needed for a hole as well, or the next peek would return the same one again.
    pa_stream_drop(stream_);
    return p;
  }

  // Nothing is left to do, as GetBuffer has already copied and dropped the fragment.
  Result<> ReleaseBuffer(uint32_t) override { return {}; }

 private:
  struct Locked {
    explicit Locked(pa_threaded_mainloop* l) : l_(l) { pa_threaded_mainloop_lock(l_); }
    ~Locked() { pa_threaded_mainloop_unlock(l_); }
    pa_threaded_mainloop* l_;
  };

  // Call with the main loop locked. Once the server connection or the stream is lost this fails,
  // which ends CaptureLoop instead of letting it write silence for ever.
  Result<> Healthy() {
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY ||
        pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return Errorf("capture: %s", PulseError(ctx_));
    }
    return {};
  }

  // Waits (main loop locked) for an operation to finish.
  Result<> Await(pa_operation* op, std::string_view step) {
    if (!op) return Errorf("%s: %s", step, PulseError(ctx_));
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      // A lost connection must end the wait, as the operation may never finish; not being done, it
      // is then reported as an error.
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) break;
      pa_threaded_mainloop_wait(loop_);
    }
    bool ok = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    if (!ok) return Errorf("%s: %s", step, PulseError(ctx_));
    return {};
  }

  // The 0 means that the loop thread does not wait for the woken side to take up the signal.
  static void Signal(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseLoopback*>(self)->loop_, 0);
  }
  static void OnStreamState(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseLoopback*>(self)->loop_, 0);
  }
  static void OnSuccess(pa_stream*, int, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseLoopback*>(self)->loop_, 0);
  }
  static void OnServer(pa_context*, const pa_server_info* info, void* p) {
    auto* self = static_cast<PulseLoopback*>(p);
    // Copied, because the server info is valid only during the callback.
    if (info && info->default_sink_name) self->sink_name_ = info->default_sink_name;
    pa_threaded_mainloop_signal(self->loop_, 0);
  }
  static void OnSink(pa_context*, const pa_sink_info* info, int eol, void* p) {
    auto* self = static_cast<PulseLoopback*>(p);
    // A lookup calls this once with the sink and once more with eol set and no info; that last
    // call must not touch the stored values.
    if (info && eol == 0 && info->monitor_source_name) {
      self->monitor_ = info->monitor_source_name;
      self->sink_spec_ = info->sample_spec;
      self->sink_map_ = info->channel_map;
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::string sink_name_;
  std::string monitor_;
  pa_sample_spec sink_spec_{};
  pa_channel_map sink_map_{};
  MixFormat format_;
  std::vector<uint8_t> buffer_;
};

}  // namespace

Result<std::unique_ptr<LoopbackDevice>> OpenLoopback() {
  auto device = std::make_unique<PulseLoopback>();
  // On failure the device is destroyed on return, which closes whatever Open had already set up.
  ORV_TRY(device->Open());
  return std::unique_ptr<LoopbackDevice>(std::move(device));
}

}  // namespace orvane::audio
