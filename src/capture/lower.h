// capture/lower.h: what a monitor's encoder gives up when it cannot keep up with the picture.
//
// The host watches how old the frames it sends are (host/picture_age.h). When an encoder stays
// behind although it was restarted fresh, the stream starts it again one level lower: level 1
// halves the frame rate (not below kLowestFPS), each further level also takes a third off the
// height (not below kLowestHeight), up to kLowestLevel; a frame rate already at its floor
// leaves every level to the height. Pure functions, tested on every system.
#pragma once

#include <string>

#include "capture/args.h"

namespace orvane::capture {

inline constexpr int kLowestLevel = 3;
inline constexpr int kLowestFPS = 15;
inline constexpr int kLowestHeight = 360;

// o at the given level (0: as it is; above kLowestLevel: as at kLowestLevel).
VideoOptions Lower(VideoOptions o, int level);

// What o gives up against full, as the viewer reads it: "30 fps" or "30 fps, 1280×720" (the
// size only when it is smaller than full's); empty when nothing is given up.
std::string LoweredText(const VideoOptions& full, const VideoOptions& o);

}  // namespace orvane::capture
