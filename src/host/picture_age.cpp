/*
 * Estimates how long frames spent on the way to being sent, by comparing elapsed source time with
 * the host clock. Frame updates the baseline, the ring of ages and the start of a late run, which
 * Late and Recent then read.
 */
#include "host/picture_age.h"

#include <algorithm>
#include <vector>

namespace orvane::host {

void PictureAge::Reset() { *this = PictureAge(rate_); }

double PictureAge::Frame(uint32_t src_ts, double host_ms) {
  if (!have_) {
    have_ = true;
    last_ts_ = src_ts;
    base_ = host_ms;
  }
  // The difference to the frame before, as a signed 32-bit step, carries the wrap of the clock.
  ticks_ += int32_t(src_ts - last_ts_);
  last_ts_ = src_ts;
  const double diff = host_ms - double(ticks_) / rate_;
  base_ = std::min(base_, diff);
  const double age = diff - base_;
  ages_[count_ % kKept] = age;
  count_++;
  if (age > kLateMs) {
    if (!late_since_) late_since_ = host_ms;
  } else {
    late_since_.reset();
  }
  return age;
}

bool PictureAge::Late(double host_ms) {
  if (said_ || !late_since_ || host_ms - *late_since_ < kLateForMs) return false;
  said_ = true;
  return true;
}

std::optional<double> PictureAge::Recent() const {
  if (!count_) return std::nullopt;
  std::vector<double> v(ages_.begin(), ages_.begin() + std::min(count_, kKept));
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

}  // namespace orvane::host
