// host/picture_age.h: how old the frames of one encoder instance are when the host sends them.
//
// An encoder stamps each frame with the time it was grabbed, in RTP clock ticks from an
// unknown start. Against the host clock at the moment each frame is sent, the difference of the
// two clocks is the frame's delay plus a constant; the smallest difference seen so far stands
// for the constant (the least delayed frame, normally one of the first, whose age is the
// encoder's own few milliseconds), so a frame's age is its difference above that. An encoder
// that cannot keep up with real time, or a queue anywhere between the grab and the send, shows
// as ages that grow: Late says so once every frame for kLateFor has been older than kLateMs.
//
// Not thread-safe: the stream calls it under its own lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvane::host {

class PictureAge {
 public:
  static constexpr double kLateMs = 150;
  static constexpr double kLateForMs = 2000;

  // rate: RTP ticks per millisecond (90 for video).
  explicit PictureAge(double rate) : rate_(rate) {}

  // A new encoder instance: its clock starts anew.
  void Reset();
  // One frame, with its source timestamp, sent at host_ms; returns its age in milliseconds.
  double Frame(uint32_t src_ts, double host_ms);
  // True once every frame since host_ms - kLateForMs has been late (each instance says so once;
  // Reset rearms it).
  bool Late(double host_ms);
  // The median age of the last frames of this instance; none before its first frame.
  std::optional<double> Recent() const;

 private:
  static constexpr size_t kKept = 32;

  double rate_;
  bool have_ = false;
  uint32_t last_ts_ = 0;
  int64_t ticks_ = 0;                 // source time since the instance's first frame, unwrapped
  double base_ = 0;                   // the smallest host time minus source time seen
  std::optional<double> late_since_;  // the first of the late frames in a row
  bool said_ = false;
  std::array<double, kKept> ages_{};
  size_t count_ = 0;
};

}  // namespace orvane::host
