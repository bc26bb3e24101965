// The session banner's X11 window on a real X server (Xvfb), seen by another X client the way
// the person at the PC sees it: its pixels on the screen, its place, where clicks go, and the
// panic hotkey typed through XTest.
#include "host/linux/banner_x11.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <vector>

#include "base/log.h"
#include "support/banner_screen.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

// After gtest and the helpers: Xlib's macros (None, Bool) would break gtest's headers.
#include <X11/extensions/shape.h>

namespace orvane::host {
namespace {

using namespace std::chrono_literals;
using testing::BannerScreen;
using testing::Eventually;
using testing::kBarX;
using testing::kScreenW;
using testing::ShowsBar;
using testing::ShowsDesktop;

// Gives each test its own X server, so a key grab or window left by one test cannot disturb the
// next.
struct BannerOnX : ::testing::Test {
  // A fatal failure here keeps the test body from running, so the tests can use the display
  // without checking it again.
  void SetUp() override {
    ASSERT_TRUE(x.ok());
    ASSERT_NE(obs.dpy(), nullptr);
  }
  // Called from the test body, not from SetUp, so that a test can first prepare the server, for
  // example with a window below the bar or a rival key grab. The callback holds this; the banner
  // is a local of the test body and is gone before the fixture.
  Result<std::shared_ptr<Banner>> Make() {
    return NewX11Banner(x.display(), [this] { ++panics; });
  }
  // Must stay declared before obs, which connects to this display while being constructed and is
  // destroyed before the server.
  testing::Xvfb x{"1280x720x24"};
  BannerScreen obs{x.display()};
  // Atomic so that the panic callback may run on a thread other than the test's.
  std::atomic<int> panics = 0;
};

// Checks the window's fixed properties once while it is hidden, then walks one banner through a
// series of session lists. The window found at the start is used in every step, so the banner has
// to show and hide that same window and not create new ones.
TEST_F(BannerOnX, ShowsWhoIsThereAtTheTopCentreInTheRightColoursAndHidesWhenNobodyIs) {
  auto made = Make();
  ASSERT_THAT(made, IsOk());
  Banner& b = **made;
  EXPECT_TRUE(b.HotkeyRegistered());

  // Made hidden, an override-redirect window that never takes the focus or a click.
  Window w = obs.FindBanner();
  ASSERT_NE(w, 0u);
  EXPECT_FALSE(obs.Viewable(w));
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(obs.dpy(), w, &a));
  EXPECT_TRUE(a.override_redirect);
  EXPECT_EQ(a.x, kBarX);
  EXPECT_EQ(a.y, 0);
  EXPECT_EQ(a.width, kBannerWidth);
  EXPECT_EQ(a.height, kBannerHeight);
  // Starts at -1 so that a query that fails without setting it is not taken for an empty input
  // region. No rectangles means the pointer passes through everywhere; an unshaped window would
  // report one covering itself.
  int count = -1, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(obs.dpy(), w, ShapeInput, &count, &ordering);
  EXPECT_EQ(count, 0) << "the bar takes clicks";
  if (rects) XFree(rects);
  if (XWMHints* hints = XGetWMHints(obs.dpy(), w)) {
    // The input field means something only when this flag is set, so both are checked.
    EXPECT_TRUE(hints->flags & InputHint);
    EXPECT_FALSE(hints->input);
    XFree(hints);
  } else {
    ADD_FAILURE() << "no WM hints";
  }
  EXPECT_TRUE(ShowsDesktop(obs.Screen()));

  struct Step {
    const char* what;
    std::vector<std::string> names;
    bool show_bar;
    bool shown;
    // Not looked at in steps where shown is false, which is why those rows leave the colours
    // empty.
    Color bg, fg;
    std::string text;
  };
  const std::string hint = "  \xC2\xB7  Ctrl+Alt+Shift+Q ends all";
  const Step steps[] = {
      {"one viewer: white on blue",
       {"Steam Deck (Chrome)"},
       true,
       true,
       kBannerBackground,
       kBannerForeground,
       "Orvane Remote: Steam Deck (Chrome) connected" + hint},
      {"a join request: black on amber",
       {"Laptop", "Phone", "join:Anna"},
       true,
       true,
       kAttentionBackground,
       kAttentionForeground,
       "Orvane Remote: Anna wants to join. Approve or deny on the host page."},
      {"a pairing: black on amber",
       {"pair:Tablet:012345"},
       true,
       true,
       kAttentionBackground,
       kAttentionForeground,
       "Orvane Remote: \"Tablet\" wants to pair. Code on the viewer: 012 345"},
      {"show_bar off hides it", {"Laptop"}, false, false, {}, {}, ""},
      {"show_bar on again",
       {"Laptop"},
       true,
       true,
       kBannerBackground,
       kBannerForeground,
       "Orvane Remote: Laptop connected" + hint},
      {"a name too long for the bar is cut",
       {std::string(200, 'W')},
       true,
       true,
       kBannerBackground,
       kBannerForeground,
       "Orvane Remote: " + std::string(200, 'W') + " connected" + hint},
      {"the last session ends: hidden", {}, true, false, {}, {}, ""},
  };
  std::atomic<bool> show_bar = true;
  // Set once; each step changes the answer by storing the flag before it calls Sessions, so the
  // new value is there when the banner asks.
  b.Show = [&show_bar] { return show_bar.load(); };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    show_bar = s.show_bar;
    b.Sessions(s.names);
    // Current is expected to be up to date as soon as Sessions returns, while the pixels are
    // polled below. It also holds the whole text: the step with 200 letters expects all of them
    // here, although the drawn line is cut.
    EXPECT_EQ(b.Current().text, s.text);
    if (s.shown) {
      // The failure message comes from a new capture, so it describes the screen after the wait
      // ran out.
      EXPECT_TRUE(
          Eventually([&] { return static_cast<bool>(ShowsBar(obs.Screen(), s.bg, s.fg)); }, 10s))
          << ShowsBar(obs.Screen(), s.bg, s.fg).message();
      EXPECT_TRUE(obs.Viewable(w));
    } else {
      EXPECT_TRUE(Eventually([&] { return ShowsDesktop(obs.Screen()); }, 10s));
      EXPECT_FALSE(obs.Viewable(w));
    }
  }
  EXPECT_EQ(panics, 0);
}

// The window below spans the screen's width from the top edge, so the middle of the bar, where the
// click goes, lies over it too.
TEST_F(BannerOnX, ClicksGoThroughTheBarToTheWindowBelow) {
  // A window under the bar's place that counts button presses.
  Window below = XCreateSimpleWindow(obs.dpy(), obs.root(), 0, 0, kScreenW, 100, 0, 0, 0);
  // StructureNotifyMask is what brings the MapNotify awaited below; without it that loop would
  // block for good.
  XSelectInput(obs.dpy(), below, ButtonPressMask | StructureNotifyMask);
  XMapWindow(obs.dpy(), below);
  XEvent ev;
  // Waits until the window is mapped before the banner is made. A new X window starts above its
  // siblings, so the bar then covers this one.
  do XNextEvent(obs.dpy(), &ev);
  while (ev.type != MapNotify);

  auto made = Make();
  ASSERT_THAT(made, IsOk());
  (*made)->Sessions({"Laptop"});
  // The bar has to be on the screen before the click; otherwise the press would reach the lower
  // window without having passed through anything.
  ASSERT_TRUE(Eventually(
      [&] {
        return static_cast<bool>(ShowsBar(obs.Screen(), kBannerBackground, kBannerForeground));
      },
      10s));

  // Screen -1 stands for the screen the pointer is already on.
  XTestFakeMotionEvent(obs.dpy(), -1, kBarX + kBannerWidth / 2, kBannerHeight / 2, CurrentTime);
  XTestFakeButtonEvent(obs.dpy(), 1, True, CurrentTime);
  XTestFakeButtonEvent(obs.dpy(), 1, False, CurrentTime);
  // Sends the queued requests and waits for the server to handle them. False keeps the events
  // already received; True would discard the very press the test waits for.
  XSync(obs.dpy(), False);
  bool pressed = Eventually(
      [&] {
        // XNextEvent blocks on an empty queue, so it is called only while events are pending; that
        // lets the wait time out.
        while (XPending(obs.dpy())) {
          XNextEvent(obs.dpy(), &ev);
          if (ev.type == ButtonPress && ev.xbutton.window == below) return true;
        }
        return false;
      },
      10s);
  EXPECT_TRUE(pressed) << "the click did not reach the window below the bar";
}

TEST_F(BannerOnX, PanicHotkeyRunsThePanicOncePerPressShownOrHidden) {
  auto made = Make();
  ASSERT_THAT(made, IsOk());
  Banner& b = **made;
  ASSERT_TRUE(b.HotkeyRegistered());
  // Hidden: nobody connected.
  obs.Panic();
  // Waits for the first press to be counted before the list changes, so the hidden and the shown
  // case are told apart.
  EXPECT_TRUE(Eventually([&] { return panics == 1; }, 10s)) << panics;
  b.Sessions({"Laptop"});
  obs.Panic();
  EXPECT_TRUE(Eventually([&] { return panics == 2; }, 10s)) << panics;
  // Q alone, or with only some of the modifiers, is no panic.
  obs.Chord({XK_q});
  obs.Chord({XK_Control_L, XK_Shift_L, XK_q});
  obs.Panic();
  EXPECT_TRUE(Eventually([&] { return panics >= 3; }, 10s));
  // The full chord comes last so that the test has an event to wait for instead of a silence. A
  // total above 3 means a partial chord was counted too.
  EXPECT_EQ(panics, 3);
}

TEST_F(BannerOnX, AHotkeyAnotherProgramHoldsIsLoggedAndLeftOutOfTheText) {
  // Another client grabbed the chord first.
  KeyCode q = XKeysymToKeycode(obs.dpy(), XK_q);
  // X lets one client hold a given key and modifier combination on a window, so the banner's own
  // request for the same chord on the root window is refused.
  XGrabKey(obs.dpy(), q, ControlMask | Mod1Mask | ShiftMask, obs.root(), False, GrabModeAsync,
           GrabModeAsync);
  // The banner uses a connection of its own, so the grab must have reached the server before the
  // banner asks for the key.
  XSync(obs.dpy(), False);

  testing::TempDir dir;
  auto file = log::OpenFile(dir / "host.log", 0);
  ASSERT_THAT(file, IsOk());
  // The log output is global. It is redirected just around Make, where the refusal is logged, and
  // reset before the assertion, whose early return would otherwise leave it pointing at this
  // test's file.
  log::SetOutput(*file);
  auto made = Make();
  log::SetOutput(nullptr);
  ASSERT_THAT(made, IsOk());
  Banner& b = **made;
  EXPECT_FALSE(b.HotkeyRegistered());
  EXPECT_NE(testing::ReadFile(dir / "host.log")
                .find("banner: panic hotkey Ctrl+Alt+Shift+Q not registered: another program "
                      "holds it\n"),
            std::string::npos)
      << testing::ReadFile(dir / "host.log");
  b.Sessions({"Laptop"});
  EXPECT_EQ(b.Current().text, "Orvane Remote: Laptop connected");
  EXPECT_TRUE(Eventually(
      [&] {
        return static_cast<bool>(ShowsBar(obs.Screen(), kBannerBackground, kBannerForeground));
      },
      10s));

  // The holder's key stays the holder's: the banner took nothing, and panics nothing.
  obs.Panic();
  XEvent ev;
  // The passive grab delivers the key press to this client although it selected no key events.
  // Seeing it arrive shows that the chord was really typed, so the zero count below means
  // something.
  EXPECT_TRUE(Eventually(
      [&] {
        while (XPending(obs.dpy())) {
          XNextEvent(obs.dpy(), &ev);
          if (ev.type == KeyPress && ev.xkey.keycode == q) return true;
        }
        return false;
      },
      10s));
  EXPECT_EQ(panics, 0);
}

// Needs a larger screen and its monitors in place before the banner exists, so it does without the
// fixture.
TEST(BannerX11, SitsAtTheTopCentreOfThePrimaryMonitor) {
  testing::Xvfb x{"1920x1080x24"};
  ASSERT_TRUE(x.ok());
  // Two monitors side by side, the right one primary (the '*').
  for (auto args : {std::vector<std::string>{"/usr/bin/xrandr", "--setmonitor", "left",
                                             "1000/265x1080/286+0+0", "none"},
                    std::vector<std::string>{"/usr/bin/xrandr", "--setmonitor", "*right",
                                             "920/243x900/238+1000+180", "none"}}) {
    testing::Child c(args, {x.env()});
    ASSERT_EQ(c.Wait(std::chrono::seconds(10)), 0) << c.Output();
  }
  auto made = NewX11Banner(x.display(), [] {});
  ASSERT_THAT(made, IsOk());
  BannerScreen obs(x.display());
  Window w = obs.FindBanner();
  ASSERT_NE(w, 0u);
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(obs.dpy(), w, &a));
  // The bar is centred in what the right monitor spans: its left edge at 1000 plus half the width
  // left over from 920. Its top is at 180, so a banner placed at the top of the whole screen would
  // fail.
  EXPECT_EQ(a.x, 1000 + (920 - kBannerWidth) / 2);
  EXPECT_EQ(a.y, 180);
}

// A display that cannot be opened comes back as an error naming it, not as a crash or a null
// banner.
TEST(BannerX11, NoDisplayIsAnError) {
  auto made = NewX11Banner(":999999", [] {});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "open X display \":999999\"");
}

}  // namespace
}  // namespace orvane::host
