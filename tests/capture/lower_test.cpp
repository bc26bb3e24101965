// What an encoder that cannot keep up gives up, level by level.
#include "capture/lower.h"

#include <gtest/gtest.h>

namespace orvane::capture {
namespace {

TEST(Lower, FrameRateFirstThenSizeDownToTheFloors) {
  struct Case {
    int w, h, fps, max_height, level;
    int want_fps, want_max_height;
    std::string want_text;
  } cases[] = {
      {1920, 1080, 60, 0, 0, 60, 0, ""},
      {1920, 1080, 60, 0, 1, 30, 0, "30 fps"},
      {1920, 1080, 60, 0, 2, 30, 720, "30 fps, 1280×720"},
      {1920, 1080, 60, 0, 3, 30, 480, "30 fps, 854×480"},
      {1920, 1080, 60, 0, 9, 30, 480, "30 fps, 854×480"},      // no lower than the lowest level
      {1920, 1080, 0, 0, 1, 30, 0, "30 fps"},                  // the default rate is 60
      {2560, 1440, 60, 1080, 2, 30, 720, "30 fps, 1280×720"},  // from the height limit down
      {1280, 720, 20, 0, 1, 15, 0, "15 fps"},                  // not below 15 fps
      {1280, 720, 15, 0, 1, 15, 480, "15 fps, 854×480"},       // at the floor already: the size
      {640, 360, 30, 0, 3, 15, 0, "15 fps"},                   // nor below 360 lines
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " at " << c.fps << " fps, limit "
                                      << c.max_height << ", level " << c.level);
    VideoOptions full;
    full.width = c.w;
    full.height = c.h;
    full.fps = c.fps;
    full.max_height = c.max_height;
    full.bitrate_k = 8000;
    VideoOptions o = Lower(full, c.level);
    EXPECT_EQ(EffectiveFPS(o.fps), c.want_fps);
    EXPECT_EQ(o.max_height, c.want_max_height ? c.want_max_height : c.max_height);
    EXPECT_EQ(o.bitrate_k, 8000);
    EXPECT_EQ(LoweredText(full, o), c.want_text);
  }
}

}  // namespace
}  // namespace orvane::capture
