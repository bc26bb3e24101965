/*
 * Pumps sound from a loopback device into a writer until the context ends or a step fails. Each
 * round sleeps one poll period, drains the queued packets, and writes zeros if nothing came for
 * long enough, so the output keeps pace with real time. The device and clock are passed in, and
 * Capture supplies the real ones.
 */
#include <vector>

#include "audio/loopback.h"
#include "base/format.h"

namespace orvane::audio {

Result<> CheckMixFormat(const MixFormat& f) {
  if (f.bits != 16 && f.bits != 32) return Errorf("unsupported mix format: %d bit", f.bits);
  return {};
}

Result<> CaptureLoop(const Context& ctx, LoopbackDevice& device, const writerFunc& w,
                     const FormatCallback& on_format, Clock& clock) {
  const MixFormat f = device.Format();
  on_format(f.sample_rate, f.channels, f.bits == 32);
  std::vector<uint8_t> zeros;  // reused, only grows
  auto write_zeros = [&](size_t n) -> Result<> {
    if (zeros.size() < n) zeros.resize(n);
    return w(std::span<const uint8_t>(zeros.data(), n));
  };

  auto t0 = clock.Now();
  for (;;) {
    if (ctx.Done()) return {};
    clock.Sleep(kPollPeriod);
    bool wrote = false;
    for (;;) {
      uint32_t next = ORV_TRY(device.NextPacketSize());
      if (next == 0) break;
      CapturePacket p = ORV_TRY(device.GetBuffer());
      size_t bytes = size_t(p.frames) * size_t(f.block_align);
      Result<> written =
          (p.silent || !p.data) ? write_zeros(bytes) : w(std::span<const uint8_t>(p.data, bytes));
      // Released before the write's result is looked at, so a failed write does not leave the
      // packet held.
      Result<> released = device.ReleaseBuffer(p.frames);
      if (!written) return written;
      if (!released) return released;
      wrote = true;
    }
    if (wrote) {
      t0 = clock.Now();
      continue;
    }
    // Nothing plays: the loopback stream is quiet, so the gap is filled with silence at the
    // real-time rate, in whole frames and chunks of at least 10 ms.
    auto gap = clock.Now() - t0;
    if (gap >= kMinSilence) {
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(gap).count();
      int64_t frames = int64_t(f.sample_rate) * ms / 1000;
      ORV_TRY(write_zeros(size_t(frames) * size_t(f.block_align)));
      // Moves on by the time the frames cover, not to now, so rounding does not add up. At 44100
      // Hz a 15 ms gap gives 661 frames, about 14.989 ms, and the rest counts towards the next
      // gap.
      t0 += std::chrono::nanoseconds(frames * 1'000'000'000 / f.sample_rate);
    }
  }
}

Result<> Capture(const Context& ctx, const writerFunc& w, const FormatCallback& on_format) {
  auto device = ORV_TRY(OpenLoopback());
  return CaptureLoop(ctx, *device, w, on_format, SystemClock());
}

}  // namespace orvane::audio
