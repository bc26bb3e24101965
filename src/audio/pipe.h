// audio/pipe.h: a byte pipe without a buffer of its own, between the capture and the encoder.
//
// Write blocks until readers have taken every byte (or the reading side was closed), so a
// stalled encoder stalls the capture instead of piling up sound. One writer thread and one
// reader thread; either side may be closed from any thread: CloseWrite gives the reader the end
// once the bytes in flight are taken, CloseRead fails the writer (now and later) with its error.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "base/error.h"

namespace orvane::audio {

// A function used as a writer.
using writerFunc = std::function<Result<>(std::span<const uint8_t>)>;

class BytePipe {
 public:
  Result<> Write(std::span<const uint8_t> data);
  // Up to size bytes; 0 at the end (the writing side closed), or the reading side's own error.
  Result<size_t> Read(uint8_t* buf, size_t size);
  void CloseWrite();
  void CloseRead(Error why);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::span<const uint8_t> pending_;
  bool write_closed_ = false;
  std::optional<Error> read_closed_;
};

}  // namespace orvane::audio
