// The screen of a virtual X display as the person at the PC sees it, for the session banner's
// tests: another X client that finds the banner's window, reads the pixels of the bar's
// rectangle (the top centre of a 1280 pixels wide screen) and of a frame around it, and types
// through XTest.
#pragma once

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "host/banner_text.h"

namespace orvane::testing {

inline constexpr int kScreenW = 1280;
// Where the bar belongs on a 1280 pixels wide screen: top edge, centred.
inline constexpr int kBarX = (kScreenW - host::kBannerWidth) / 2;

// Another client of the same X server: looks at the screen and types.
class BannerScreen {
 public:
  explicit BannerScreen(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~BannerScreen() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Display* dpy() const { return dpy_; }
  Window root() const { return DefaultRootWindow(dpy_); }

  // The banner's window among the root's children, 0 when there is none.
  Window FindBanner() {
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(dpy_, root(), &r, &parent, &kids, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
      XClassHint cls{};
      if (XGetClassHint(dpy_, kids[i], &cls)) {
        if (cls.res_class && std::string(cls.res_class) == host::kBannerClass) found = kids[i];
        XFree(cls.res_name);
        XFree(cls.res_class);
      }
    }
    if (kids) XFree(kids);
    return found;
  }
  bool Viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }

  // The colours inside the bar's rectangle (top centre) and in a frame just around it.
  struct Look {
    std::map<uint32_t, int> inside;  // 0xRRGGBB -> pixel count
    std::map<uint32_t, int> around;
  };
  Look Screen() {
    Look look;
    int x0 = kBarX - 4, w = host::kBannerWidth + 8, h = host::kBannerHeight + 4;
    XImage* img = XGetImage(dpy_, root(), x0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (!img) return look;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        unsigned long p = XGetPixel(img, x, y);
        uint32_t rgb = uint32_t(((p & img->red_mask) >> 16) << 16 |
                                ((p & img->green_mask) >> 8) << 8 | (p & img->blue_mask));
        bool in = x >= 4 && x < 4 + host::kBannerWidth && y < host::kBannerHeight;
        ++(in ? look.inside : look.around)[rgb];
      }
    }
    XDestroyImage(img);
    return look;
  }

  void Chord(std::initializer_list<KeySym> keys) {
    for (KeySym k : keys) XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, k), True, CurrentTime);
    std::vector<KeySym> rev(keys);
    for (auto it = rev.rbegin(); it != rev.rend(); ++it) {
      XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, *it), False, CurrentTime);
    }
    XSync(dpy_, False);
  }
  void Panic() { Chord({XK_Control_L, XK_Alt_L, XK_Shift_L, XK_q}); }

 private:
  Display* dpy_;
};

inline uint32_t Hex(host::Color c) { return uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b; }

// The bar as drawn: only its two colours inside, mostly background, some text; outside it the
// desktop (Xvfb's black root) untouched.
inline ::testing::AssertionResult ShowsBar(const BannerScreen::Look& look, host::Color bg,
                                           host::Color fg) {
  int total = 0;
  for (auto [rgb, n] : look.inside) {
    if (rgb != Hex(bg) && rgb != Hex(fg)) {
      return ::testing::AssertionFailure() << "colour " << std::hex << rgb << " in the bar";
    }
    total += n;
  }
  int bg_n = look.inside.count(Hex(bg)) ? look.inside.at(Hex(bg)) : 0;
  int fg_n = look.inside.count(Hex(fg)) ? look.inside.at(Hex(fg)) : 0;
  if (bg_n * 2 < total) return ::testing::AssertionFailure() << "background is not the most";
  if (fg_n < 100) return ::testing::AssertionFailure() << "no text: " << fg_n << " pixels";
  if (look.around.size() != 1 || !look.around.count(0)) {
    return ::testing::AssertionFailure() << "the bar spills over its rectangle";
  }
  return ::testing::AssertionSuccess();
}

inline bool ShowsDesktop(const BannerScreen::Look& look) {
  return look.inside.size() == 1 && look.inside.count(0) && look.around.size() == 1;
}

}  // namespace orvane::testing
