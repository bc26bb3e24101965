#include "capture/lower.h"

#include <algorithm>

#include "base/format.h"

namespace orvane::capture {
namespace {

// The height the picture is sent at: the height limit where one applies, else the monitor's.
int SentHeight(const VideoOptions& o) {
  Size to;
  return ScaledSize(o.width, o.height, o.max_height, &to) ? to.h : o.height;
}

}  // namespace

VideoOptions Lower(VideoOptions o, int level) {
  level = std::min(level, kLowestLevel);
  if (level <= 0) return o;
  const int fps = EffectiveFPS(o.fps);
  o.fps = std::max(std::min(fps, kLowestFPS), fps / 2);
  // A frame rate that is already at the floor leaves every level to the size.
  int steps = o.fps < fps ? level - 1 : level;
  int height = SentHeight(o);
  for (; steps > 0 && height > kLowestHeight; steps--) {
    height = std::max(kLowestHeight, height * 2 / 3);
  }
  if (height < SentHeight(o)) o.max_height = height;
  return o;
}

std::string LoweredText(const VideoOptions& full, const VideoOptions& o) {
  const int fps = EffectiveFPS(o.fps);
  const bool slower = fps < EffectiveFPS(full.fps);
  const bool smaller = SentHeight(o) < SentHeight(full);
  if (!slower && !smaller) return {};
  std::string text = Format("%d fps", fps);
  Size to;
  if (smaller && ScaledSize(o.width, o.height, o.max_height, &to)) {
    text += Format(", %d×%d", to.w, to.h);
  }
  return text;
}

}  // namespace orvane::capture
