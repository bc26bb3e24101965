// audio/loopback.h: what the PC plays, captured and sent as Opus RTP.
//
// Capture records the mix of the default output device (Windows: WASAPI loopback through COM,
// audio/win/; Linux: the monitor of PulseAudio's default sink, audio/linux/) and writes raw
// interleaved little-endian samples to a writer: 32-bit mixes as IEEE float, 16-bit ones as
// signed integers; other mixes are refused. While the device delivers nothing it writes silence
// at the real-time rate, so the encoder sees a continuous signal.
//
// LoopbackAudio is the host's sound starter: it runs Capture on a thread of its own and feeds the
// samples through a BytePipe into an FFmpeg process (capture::Start with AudioArgs), whose Opus
// RTP goes to the packet callback. The instance ends when it is stopped or anything fails: a
// capture error ("audio capture: %v"), an encoder that cannot start ("audio encoder: %v"), or an
// encoder that dies (the pipe then fails the capture, which ends instead of waiting for ever);
// the sound stream restarts it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "audio/pipe.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "capture/source.h"

namespace orvane::audio {

// The mix of the output device as the sound system reports it.
struct MixFormat {
  int channels = 0;
  int sample_rate = 0;
  int block_align = 0;  // bytes per frame, all channels
  int bits = 0;         // per sample
};

// "unsupported mix format: %d bit" unless the samples are 16 or 32 bits.
Result<> CheckMixFormat(const MixFormat& f);

// Called once the device runs, before the first sample is written.
using FormatCallback = std::function<void(int sample_rate, int channels, bool is_float)>;

// One packet of the device's capture buffer.
struct CapturePacket {
  const uint8_t* data = nullptr;  // none: silence
  uint32_t frames = 0;
  bool silent = false;
};

// A started loopback capture of the default output (the platform adapter). Used by one thread.
class LoopbackDevice {
 public:
  virtual ~LoopbackDevice() = default;  // stops the capture and releases the device
  virtual MixFormat Format() const = 0;
  // Frames (or bytes) in the next packet; 0 when nothing is waiting.
  virtual Result<uint32_t> NextPacketSize() = 0;
  virtual Result<CapturePacket> GetBuffer() = 0;
  virtual Result<> ReleaseBuffer(uint32_t frames) = 0;
};

// Steps 1 to 10 of a capture: the device opened, its mix format checked, the capture started.
// Errors carry the step ("default output: ...", "unsupported mix format: 24 bit").
Result<std::unique_ptr<LoopbackDevice>> OpenLoopback();

inline constexpr std::chrono::milliseconds kPollPeriod{3};
inline constexpr std::chrono::milliseconds kMinSilence{10};

// Tells on_format the mix format, then drains the device every 3 ms into w until ctx is
// cancelled (no error) or something fails (that error); gaps of at least 10 ms without packets
// become zero samples. The clock paces the polls (the system clock in Capture).
Result<> CaptureLoop(const Context& ctx, LoopbackDevice& device, const writerFunc& w,
                     const FormatCallback& on_format, Clock& clock);

// OpenLoopback, then CaptureLoop on the calling thread.
Result<> Capture(const Context& ctx, const writerFunc& w, const FormatCallback& on_format);

// The sound starter of the host (the Source contract's StartAudio): never fails itself.
Result<capture::Instance> LoopbackAudio(proto::PacketSink sink);
// The same with another FFmpeg program.
Result<capture::Instance> LoopbackAudioWith(const std::string& program, proto::PacketSink sink);

}  // namespace orvane::audio
