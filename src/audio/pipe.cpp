/*
 * Hands the writer's bytes straight to the reader: Write publishes a view of its caller's memory
 * and sleeps, while Read copies out of that view and wakes the writer once it is empty. One mutex
 * guards the view and both closed states, and one condition variable serves both sides.
 */
#include "audio/pipe.h"

#include <cstring>

namespace orvane::audio {

Result<> BytePipe::Write(std::span<const uint8_t> data) {
  std::unique_lock lock(mu_);
  if (read_closed_) return Fail(*read_closed_);
  if (write_closed_) return Fail("write on closed pipe");
  if (data.empty()) return {};
  pending_ = data;
  cv_.notify_all();
  cv_.wait(lock, [&] { return pending_.empty() || read_closed_; });
  if (!pending_.empty()) {
    // The view points into the caller's memory, so it must not outlive this call.
    pending_ = {};
    return Fail(*read_closed_);
  }
  return {};
}

Result<size_t> BytePipe::Read(uint8_t* buf, size_t size) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !pending_.empty() || write_closed_ || read_closed_; });
  if (read_closed_) return Fail(*read_closed_);
  if (pending_.empty()) return size_t(0);
  size_t n = std::min(size, pending_.size());
  std::memcpy(buf, pending_.data(), n);
  pending_ = pending_.subspan(n);
  if (pending_.empty()) cv_.notify_all();
  return n;
}

void BytePipe::CloseWrite() {
  std::lock_guard lock(mu_);
  write_closed_ = true;
  cv_.notify_all();
}

void BytePipe::CloseRead(Error why) {
  std::lock_guard lock(mu_);
  if (!read_closed_) read_closed_ = std::move(why);
  cv_.notify_all();
}

}  // namespace orvane::audio
