// input/wheel.h: wheel amounts in units (120 = one notch) turned into whole notches, for
// injectors whose wheel only knows notches (X buttons 4 to 7). What is left of a notch is kept
// for the next amount, so a viewer's smooth scrolling adds up to the same distance.
#pragma once

#include <cstdint>

namespace orvane::input {

class WheelNotches {
 public:
  static constexpr int kUnitsPerNotch = 120;
  // At most this many notches per axis and call: a viewer's absurd amount would otherwise tie
  // up the injection thread for minutes; the excess is dropped with the remainder kept.
  static constexpr int kMaxNotches = 50;

  struct Notches {
    int X = 0;  // > 0 right, < 0 left
    int Y = 0;  // > 0 down, < 0 up
  };

  // Adds an amount and returns the whole notches to turn now.
  Notches Add(int dx, int dy) { return {take(x_, dx), take(y_, dy)}; }

 private:
  static int take(int64_t& acc, int amount) {
    acc += amount;
    int64_t n = acc / kUnitsPerNotch;  // truncates towards zero: the remainder keeps its sign
    acc -= n * kUnitsPerNotch;
    if (n > kMaxNotches) n = kMaxNotches;
    if (n < -kMaxNotches) n = -kMaxNotches;
    return int(n);
  }
  int64_t x_ = 0, y_ = 0;
};

}  // namespace orvane::input
