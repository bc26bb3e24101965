/*
 * Checks how raw display data becomes a sorted, numbered list of monitors, first on values built
 * by hand and then against a live X server. The first three tests call SortAndNumber, ScaleFromDPI
 * and FromOutputs directly and need no display. The two List tests choose their display through
 * the DISPLAY variable, which they set for the whole process and leave set, so a further test of
 * List has to set it as well.
 */
#include "monitors/monitors.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/child.h"
#include "support/matchers.h"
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
  // The two monitors at x 2560 go in with the lower one first, so a sort on x alone that kept ties
  // in place would fail; y 0 against 1080 decides.
  SortAndNumber(mons);
  std::vector<std::string> order;
  for (const auto& m : mons) order.push_back(m.Name + "=" + std::to_string(m.ID));
  EXPECT_EQ(order, (std::vector<std::string>{"left=0", "primary=1", "upper=2", "lower=3"}));
}

TEST(ScaleFromDPI, Percent) {
  // 96 DPI is 100 percent, so 144 gives 144 * 100 / 96 = 150. A DPI of 0 is expected to give 100,
  // not 0.
  EXPECT_EQ(ScaleFromDPI(96), 100);
  EXPECT_EQ(ScaleFromDPI(144), 150);
  EXPECT_EQ(ScaleFromDPI(120), 125);
  EXPECT_EQ(ScaleFromDPI(0), 100);
}

TEST(FromOutputs, DesktopOutputsOnlyWithTheirOwnIndices) {
  // Takes a position and a size but stores edges, as OutputInfo does: left -1920 with width 1920
  // gives right 0.
  auto out = [](const char* name, int adapter, int output, int l, int t, int w, int h,
                bool attached, int dpi) {
    OutputInfo o;
    o.name = name;
    o.gpu = adapter == 0 ? "GPU A" : "GPU B";
    o.adapter = adapter;
    o.output = output;
    o.left = l;
    o.top = t;
    o.right = l + w;
    o.bottom = t + h;
    o.attached = attached;
    o.dpi = dpi;
    return o;
  };
  // The second output is detached and must be dropped without shifting the others' indices: the
  // third keeps output 2 although it ends up first in the list.
  auto mons = FromOutputs({out("\\\\.\\DISPLAY1", 0, 0, 0, 0, 2560, 1440, true, 144),
                           out("\\\\.\\DISPLAY2", 0, 1, 0, 0, 0, 0, false, 96),
                           out("\\\\.\\DISPLAY3", 0, 2, -1920, 0, 1920, 1080, true, 120),
                           out("\\\\.\\DISPLAY4", 1, 0, 2560, 0, 1920, 1080, true, 0)});
  // Must stop the test on failure, because the loop below indexes the three rows of want by
  // position in mons.
  ASSERT_EQ(mons.size(), 3u);
  struct Want {
    int id, adapter, output, x, w, scale;
    bool primary;
    std::string gpu;
  } want[] = {{0, 0, 2, -1920, 1920, 125, false, "GPU A"},
              {1, 0, 0, 0, 2560, 150, true, "GPU A"},
              {2, 1, 0, 2560, 1920, 100, false, "GPU B"}};
  for (size_t i = 0; i < mons.size(); ++i) {
    SCOPED_TRACE(mons[i].Name);
    EXPECT_EQ(mons[i].ID, want[i].id);
    EXPECT_EQ(mons[i].Adapter, want[i].adapter);
    EXPECT_EQ(mons[i].Output, want[i].output);
    EXPECT_EQ(mons[i].X, want[i].x);
    EXPECT_EQ(mons[i].W, want[i].w);
    EXPECT_EQ(mons[i].Scale, want[i].scale);
    EXPECT_EQ(mons[i].Primary, want[i].primary);
    EXPECT_EQ(mons[i].GPU, want[i].gpu);
  }
}

TEST(List, MonitorsOfARealXDisplay) {
  testing::Xvfb x("1600x900x24");
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  // Two monitors side by side on the one virtual screen, the right one listed first.
  testing::Child right(
      {"/usr/bin/xrandr", "--setmonitor", "right", "640/170x900/240+960+0", "none"}, {x.env()});
  // Waiting here before the next xrandr starts is what fixes the order in which the two monitors
  // are defined.
  ASSERT_EQ(right.Wait(std::chrono::seconds(10)), 0) << right.Output();
  // 960 pixels over 254 mm (10 inches) is 96 DPI, and the 640 pixels of the right monitor fill the
  // screen's width of 1600.
  testing::Child left({"/usr/bin/xrandr", "--setmonitor", "left", "960/254x900/240+0+0", "none"},
                      {x.env()});
  ASSERT_EQ(left.Wait(std::chrono::seconds(10)), 0) << left.Output();
  auto mons = List();
  ASSERT_THAT(mons, IsOk());
  std::vector<std::string> got;
  for (const auto& m : *mons) got.push_back(m.Name);
  // The screen's own monitor goes away once it is covered by the user-defined ones, or stays;
  // either way left comes before right.
  auto pos = [&](const std::string& n) {
    return std::find(got.begin(), got.end(), n) - got.begin();
  };
  // A missing name gives got.size(), so these two checks have to stop the test before the
  // positions are used as indices.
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
  // IDs must equal list positions even if the screen's own monitor is still in the list.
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
