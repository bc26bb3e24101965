// The XTest injector and the handler driving a real X server (Xvfb), watched by an X client
// window the test makes.
#include "input/linux/xtest_injector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

// After gtest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "base/format.h"
#include "input/handler.h"
#include "input/linux/spare_keys.h"
#include "monitors/monitors.h"
#include "support/child.h"
#include "support/matchers.h"
#include "support/xvfb.h"

namespace orvane::input {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A window over the whole screen with the keyboard focus, reporting buttons and keys.
class Watcher {
 public:
  explicit Watcher(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    int s = DefaultScreen(dpy_);
    win_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, s), 0, 0, unsigned(DisplayWidth(dpy_, s)),
                               unsigned(DisplayHeight(dpy_, s)), 0, 0, 0);
    XSelectInput(
        dpy_, win_,
        ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapRaised(dpy_, win_);
    XEvent ev;
    do XNextEvent(dpy_, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~Watcher() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // Everything the server sent the window so far: "press 1", "release 3", "key a" (the keysym
  // name, modifiers applied), "keyup a"; key releases only when asked for.
  std::vector<std::string> Events(bool with_key_releases = false) {
    XSync(dpy_, False);  // events from before this point are now in the queue
    std::vector<std::string> out;
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
      } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
        out.push_back(
            Format("%s %d", ev.type == ButtonPress ? "press" : "release", int(ev.xbutton.button)));
      } else if (ev.type == KeyPress || (ev.type == KeyRelease && with_key_releases)) {
        out.push_back(Format("%s %s", ev.type == KeyPress ? "key" : "keyup", KeyName(ev)));
      }
    }
    return out;
  }

  // The keysyms of the key presses so far.
  std::vector<uint32_t> TypedKeysyms() {
    XSync(dpy_, False);
    std::vector<uint32_t> out;
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
      if (ev.type == KeyPress) out.push_back(uint32_t(Lookup(ev)));
    }
    return out;
  }

  // Waits until the pointer is at (x, y); false with the last position when it never gets there.
  bool PointerAt(int x, int y, std::string* where) {
    for (int i = 0; i < 500; ++i) {
      Window root, child;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
      *where = Format("%d,%d", rx, ry);
      if (rx == x && ry == y) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  static KeySym Lookup(XEvent& ev) {
    char buf[32];
    KeySym ks = NoSymbol;
    XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
    return ks;
  }
  static std::string KeyName(XEvent& ev) {
    const char* name = XKeysymToString(Lookup(ev));
    return name ? name : "?";
  }
  Display* dpy_;
  Window win_ = 0;
};

class XTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "Xvfb did not start";
    watch_ = std::make_unique<Watcher>(x_.display());
    ASSERT_TRUE(watch_->ok());
    auto inj = NewXTestInjector(x_.display());
    ASSERT_THAT(inj, IsOk());
    inj_ = std::move(*inj);
  }
  testing::Xvfb x_{"1600x900x24"};
  std::unique_ptr<Watcher> watch_;
  std::shared_ptr<Injector> inj_;
};

TEST_F(XTest, ButtonsIncludingBackAndForward) {
  for (int b = 0; b <= 4; ++b) {
    ASSERT_TRUE(inj_->Button(b, true));
    ASSERT_TRUE(inj_->Button(b, false));
  }
  EXPECT_THAT(watch_->Events(),
              ElementsAre("press 1", "release 1", "press 2", "release 2", "press 3", "release 3",
                          "press 8", "release 8", "press 9", "release 9"));
  EXPECT_EQ(inj_->Button(5, true).error().message(), "bad button 5");
}

TEST_F(XTest, WheelTurnsWholeNotchesAndKeepsTheRest) {
  struct Step {
    int dx, dy;
    std::vector<std::string> events;
  };
  std::vector<Step> steps = {
      {0, 60, {}},                        // half a notch down
      {0, 60, {"press 5", "release 5"}},  // the other half
      {0, -240, {"press 4", "release 4", "press 4", "release 4"}},
      {180, 0, {"press 7", "release 7"}},                           // 60 to the right kept
      {-300, 0, {"press 6", "release 6", "press 6", "release 6"}},  // 60 - 300 = 2 notches left
      {0, 0, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(Format("wheel %d %d", s.dx, s.dy));
    ASSERT_TRUE(inj_->Wheel(s.dx, s.dy));
    EXPECT_EQ(watch_->Events(), s.events);
  }
}

TEST_F(XTest, KeysByScanCodeThroughTheServersLayout) {
  ASSERT_TRUE(inj_->Key(0x1E, false, true));  // KeyA
  ASSERT_TRUE(inj_->Key(0x1E, false, false));
  ASSERT_TRUE(inj_->Key(0x2A, false, true));  // ShiftLeft held
  ASSERT_TRUE(inj_->Key(0x1E, false, true));
  ASSERT_TRUE(inj_->Key(0x1E, false, false));
  ASSERT_TRUE(inj_->Key(0x2A, false, false));
  ASSERT_TRUE(inj_->Key(0x48, true, true));  // ArrowUp (E0 48)
  ASSERT_TRUE(inj_->Key(0x48, true, false));
  ASSERT_TRUE(inj_->Key(0x48, false, true));  // Numpad8 (48 without E0), NumLock off
  ASSERT_TRUE(inj_->Key(0x48, false, false));
  ASSERT_TRUE(inj_->Key(0x1C, true, true));  // NumpadEnter
  ASSERT_TRUE(inj_->Key(0x1C, true, false));
  EXPECT_THAT(
      watch_->Events(true),
      ElementsAre("key a", "keyup a", "key Shift_L", "key A", "keyup A", "keyup Shift_L", "key Up",
                  "keyup Up", "key KP_Up", "keyup KP_Up", "key KP_Enter", "keyup KP_Enter"));
  EXPECT_FALSE(inj_->Key(0x59, false, true).has_value());
}

TEST_F(XTest, TextArrivesAsItsCharactersWhateverTheLayout) {
  // Upper and lower case, Latin-1, the euro sign, a character outside the BMP, a repeat, and a
  // line break.
  const std::string text = "Hi \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 aa\r\nZ";
  ASSERT_TRUE(inj_->Text(text));
  std::vector<uint32_t> want = {'H', 'i', ' ', 0xE9,      0x010020AC, 0x0101F600,
                                ' ', 'a', 'a', XK_Return, 'Z'};
  EXPECT_THAT(watch_->TypedKeysyms(), ElementsAreArray(want));
  EXPECT_EQ(x11::TextKeysyms(text), want);
  // A second text reuses the spares, and the user's own keys still type what they did.
  ASSERT_TRUE(inj_->Text("zH"));
  ASSERT_TRUE(inj_->Key(0x1E, false, true));
  ASSERT_TRUE(inj_->Key(0x1E, false, false));
  EXPECT_THAT(watch_->TypedKeysyms(), ElementsAre('z', 'H', 'a'));
}

TEST_F(XTest, MoveAbsReachesTheMappedPixelOfEachMonitor) {
  // Two monitors side by side on the one X screen.
  for (auto args : {std::vector<std::string>{"/usr/bin/xrandr", "--setmonitor", "left",
                                             "1000/265x900/240+0+0", "none"},
                    std::vector<std::string>{"/usr/bin/xrandr", "--setmonitor", "right",
                                             "600/159x900/240+1000+0", "none"}}) {
    testing::Child c(args, {x_.env()});
    ASSERT_EQ(c.Wait(std::chrono::seconds(10)), 0) << c.Output();
  }
  ::setenv("DISPLAY", x_.display().c_str(), 1);
  auto mons = monitors::List();
  ASSERT_THAT(mons, IsOk());
  std::vector<proto::Monitor> two;
  for (const auto& m : *mons) {
    if (m.Name == "left" || m.Name == "right") two.push_back(m);
  }
  ASSERT_EQ(two.size(), 2u);
  Handler h(inj_, *mons);
  struct Case {
    const char* monitor;
    double x, y;
    int want_x, want_y;
  };
  std::vector<Case> cases = {
      {"left", 0, 0, 0, 0},         {"left", 1, 1, 999, 899},   {"left", 0.5, 0.5, 500, 450},
      {"right", 0, 0, 1000, 0},     {"right", 1, 1, 1599, 899}, {"right", 0.25, -3, 1150, 0},
      {"right", 2, 0.5, 1599, 450},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Format("%s %v,%v", c.monitor, c.x, c.y));
    int id = two[0].Name == c.monitor ? two[0].ID : two[1].ID;
    ASSERT_TRUE(h.Apply(*DecodeEvent(Format(R"({"t":"mm","m":%d,"x":%v,"y":%v})", id, c.x, c.y))));
    std::string where;
    EXPECT_TRUE(watch_->PointerAt(c.want_x, c.want_y, &where)) << "pointer at " << where;
  }
  // Relative moves add up, also when they fold into one another.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(inj_->MoveRel(-1, -2));
  std::string where;
  EXPECT_TRUE(watch_->PointerAt(1499, 250, &where)) << "pointer at " << where;
}

// A session that held Shift and the left button ends: both are released once on the server.
TEST_F(XTest, EndedSessionReleasesWhatItHeld) {
  Handler h(inj_, {});
  ASSERT_TRUE(h.Apply(*DecodeEvent(R"({"t":"k","c":"ShiftLeft","d":true})")));
  ASSERT_TRUE(h.Apply(*DecodeEvent(R"({"t":"mb","b":0,"d":true})")));
  EXPECT_THAT(watch_->Events(true), ElementsAre("key Shift_L", "press 1"));
  h.Close();
  h.Close();
  EXPECT_THAT(watch_->Events(true), ElementsAre("keyup Shift_L", "release 1"));
  ASSERT_TRUE(h.Apply(*DecodeEvent(R"({"t":"k","c":"KeyA","d":true})")));
  EXPECT_THAT(watch_->Events(true), IsEmpty());
}

TEST(XTestInjector, LostServerIsAnErrorNotAnExit) {
  auto x = std::make_unique<testing::Xvfb>();
  ASSERT_TRUE(x->ok());
  auto inj = NewXTestInjector(x->display());
  ASSERT_THAT(inj, IsOk());
  ASSERT_TRUE((*inj)->Key(0x1E, false, true));
  x.reset();  // the server goes away
  auto r = (*inj)->Key(0x1E, false, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "X display connection lost");
  EXPECT_FALSE((*inj)->MoveAbs(1, 1).has_value());
  inj->reset();
}

TEST(XTestInjector, NoDisplayIsAnError) {
  auto inj = NewXTestInjector(":999999");
  ASSERT_FALSE(inj.has_value());
  EXPECT_EQ(inj.error().message(), R"(open X display ":999999")");
}

}  // namespace
}  // namespace orvane::input
