// How old frames are when they leave, from the encoder's timestamps against the host clock.
#include "host/picture_age.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace orvane::host {
namespace {

// Feeds frames of a 60 fps grab (1500 ticks of 90 kHz apart) that leave at the times sent(i)
// gives, from t0 on; returns the ages and whether (and at which frame) Late said so.
struct Frames {
  std::vector<double> ages;
  int late_at = -1;
  int lates = 0;
};
Frames Feed(PictureAge& a, int frames, const std::function<double(int)>& sent,
            uint32_t first_ts = 1000) {
  Frames r;
  for (int i = 0; i < frames; i++) {
    double at = sent(i);
    r.ages.push_back(a.Frame(uint32_t(first_ts + uint32_t(i) * 1500u), at));
    if (a.Late(at)) {
      if (r.late_at < 0) r.late_at = i;
      r.lates++;
    }
  }
  return r;
}

double Max(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, x);
  return m;
}

TEST(PictureAge, SaysLateOnlyWhenEveryFrameStaysLate) {
  const double t0 = 5000;
  struct Case {
    const char* name;
    std::function<double(int)> sent;
    uint32_t first_ts;
    bool late;
    double max_age;  // the largest age expected (a bound; for late cases a floor)
  };
  const Case cases[] = {
      {"on time, with the jitter of a busy machine",
       [&](int i) { return t0 + i * 1000.0 / 60 + (i % 7) * 4.0; }, 1000, false, 30},
      {"the clock wraps under the frames", [&](int i) { return t0 + i * 1000.0 / 60; },
       0xffffffffu - 20 * 1500, false, 1},
      {"a late start: the first frames leave late, the rest on time",
       [&](int i) { return t0 + i * 1000.0 / 60 + (i < 10 ? 300.0 - 30 * i : 0.0); }, 1000, false,
       1},
      {"a hiccup of a second stays under the bound's time",
       [&](int i) { return t0 + i * 1000.0 / 60 + (i >= 60 && i < 120 ? 400.0 : 0.0); }, 1000,
       false, 400},
      // 40 ms of work per 16.7 ms frame: a queue that grows by 23 ms a frame.
      {"an encoder slower than real time", [&](int i) { return t0 + i * 40.0; }, 1000, true, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PictureAge a(90);
    Frames r = Feed(a, 400, c.sent, c.first_ts);
    ASSERT_EQ(r.late_at >= 0, c.late);
    if (!c.late) {
      EXPECT_LE(Max(r.ages), c.max_age + 0.5);
      continue;
    }
    EXPECT_EQ(r.lates, 1) << "one word per instance";
    // Late once the frames have been over 150 ms for two seconds: past frame 7 (150 ms), 50
    // frames of 40 ms later.
    EXPECT_GE(r.late_at, 7 + 50);
    EXPECT_LE(r.late_at, 7 + 52);
    EXPECT_GT(r.ages[size_t(r.late_at)], c.max_age);
    a.Reset();
    Frames again = Feed(a, 400, c.sent, c.first_ts);
    EXPECT_EQ(again.late_at, r.late_at) << "a new instance is watched anew";
  }
}

TEST(PictureAge, RecentIsTheMedianOfTheLastFrames) {
  PictureAge a(90);
  EXPECT_FALSE(a.Recent().has_value());
  // The first frame sets the base; then alternate 10 and 50 ms late with one outlier.
  a.Frame(0, 1000);
  for (int i = 1; i <= 40; i++) {
    double late = i == 40 ? 900 : (i % 2 ? 10 : 50);
    a.Frame(uint32_t(i) * 1500u, 1000 + i * 1000.0 / 60 + late);
  }
  ASSERT_TRUE(a.Recent().has_value());
  EXPECT_NEAR(*a.Recent(), 50, 0.01);
  a.Reset();
  EXPECT_FALSE(a.Recent().has_value());
}

}  // namespace
}  // namespace orvane::host
