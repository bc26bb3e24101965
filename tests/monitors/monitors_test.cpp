#include "monitors/monitors.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/child.h"
#include "support/xvfb.h"

namespace orvane::monitors {
namespace {

Monitor Mon(const char* name, int x, int y, int w, int h) {
  Monitor m;
  m.Name = name;
  m.X = x;
  m.Y = y;
  m.W = w;
  m.H = h;
  return m;
}

TEST(SortAndNumber, LeftToRightThenTopToBottom) {
  std::vector<Monitor> mons = {Mon("primary", 0, 0, 2560, 1440), Mon("left", -1920, 0, 1920, 1080),
                               Mon("lower", 2560, 1080, 1920, 1080),
                               Mon("upper", 2560, 0, 1920, 1080)};
  SortAndNumber(mons);
  std::vector<std::string> order;
  for (const auto& m : mons) order.push_back(m.Name + "=" + std::to_string(m.ID));
  EXPECT_EQ(order, (std::vector<std::string>{"left=0", "primary=1", "upper=2", "lower=3"}));
}

TEST(ScaleFromDPI, Percent) {
  EXPECT_EQ(ScaleFromDPI(96), 100);
  EXPECT_EQ(ScaleFromDPI(144), 150);
  EXPECT_EQ(ScaleFromDPI(120), 125);
  EXPECT_EQ(ScaleFromDPI(0), 100);
}

TEST(List, MonitorsOfARealXDisplay) {
  testing::Xvfb x("1600x900x24");
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  // Two monitors side by side on the one virtual screen, the right one listed first.
  testing::Child right({"/usr/bin/xrandr", "--setmonitor", "right", "640/170x900/240+960+0", "none"},
                       {x.env()});
  ASSERT_EQ(right.Wait(std::chrono::seconds(10)), 0) << right.Output();
  testing::Child left({"/usr/bin/xrandr", "--setmonitor", "left", "960/254x900/240+0+0", "none"},
                      {x.env()});
  ASSERT_EQ(left.Wait(std::chrono::seconds(10)), 0) << left.Output();
  auto mons = List();
  ASSERT_TRUE(mons.has_value()) << mons.error().message();
  std::vector<std::string> got;
  for (const auto& m : *mons) got.push_back(m.Name);
  // The screen's own monitor goes away once it is covered by the user-defined ones, or stays;
  // either way left comes before right.
  auto pos = [&](const std::string& n) { return std::find(got.begin(), got.end(), n) - got.begin(); };
  ASSERT_LT(pos("left"), ptrdiff_t(got.size()));
  ASSERT_LT(pos("right"), ptrdiff_t(got.size()));
  EXPECT_LT(pos("left"), pos("right"));
  const Monitor& l = (*mons)[size_t(pos("left"))];
  const Monitor& r = (*mons)[size_t(pos("right"))];
  EXPECT_EQ(l.W, 960);
  EXPECT_EQ(l.H, 900);
  EXPECT_EQ(r.X, 960);
  EXPECT_EQ(r.W, 640);
  EXPECT_EQ(l.Scale, 100);  // Xvfb runs at 96 DPI here
  for (size_t i = 0; i < mons->size(); ++i) EXPECT_EQ((*mons)[i].ID, int(i));
}

TEST(List, NoDisplayIsAnError) {
  ::setenv("DISPLAY", ":999999", 1);
  auto mons = List();
  ASSERT_FALSE(mons.has_value());
  EXPECT_NE(mons.error().message().find(":999999"), std::string::npos);
}

}  // namespace
}  // namespace orvane::monitors
