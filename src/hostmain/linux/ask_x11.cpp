// The support program's question as a small X11 window on the display it shares: the text and
// three buttons, Allow (the default: Return), View only (V) and Refuse (Escape). Clicking a
// button answers too; closing the window refuses. The window lives only while the question is
// open, on its own display connection, so nothing of it touches the banner's.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "hostmain/ask.h"

namespace orvane::hostmain {
namespace {

constexpr int kWidth = 460;
constexpr int kHeight = 130;
constexpr int kButtonW = 120;
constexpr int kButtonH = 32;
constexpr int kButtonY = 78;

struct Button {
  const char* label;
  Attended answer;
  int x;
};
constexpr std::array<Button, 3> kButtons = {{
    {"Allow", Attended::kAllow, 20},
    {"View only", Attended::kViewOnly, 170},
    {"Refuse", Attended::kRefuse, 320},
}};

void Draw(Display* dpy, Window win, GC gc, const std::string& text) {
  XClearWindow(dpy, win);
  XDrawString(dpy, win, gc, 20, 40, text.data(), int(text.size()));
  for (size_t i = 0; i < kButtons.size(); ++i) {
    const Button& b = kButtons[i];
    XDrawRectangle(dpy, win, gc, b.x, kButtonY, kButtonW, kButtonH);
    if (i == 0) XDrawRectangle(dpy, win, gc, b.x - 2, kButtonY - 2, kButtonW + 4, kButtonH + 4);
    int len = int(std::strlen(b.label));
    XDrawString(dpy, win, gc, b.x + (kButtonW - 6 * len) / 2, kButtonY + 21, b.label, len);
  }
  XFlush(dpy);
}

}  // namespace

Result<Attended> AskWindow(const Context& ctx, const std::string& text) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return Fail("no display");
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return Fail(std::string("cannot open display ") + name);
  int screen = DefaultScreen(dpy);
  Window root = RootWindow(dpy, screen);
  int x = (DisplayWidth(dpy, screen) - kWidth) / 2, y = (DisplayHeight(dpy, screen) - kHeight) / 2;
  Window win = XCreateSimpleWindow(dpy, root, x, y, kWidth, kHeight, 1, BlackPixel(dpy, screen),
                                   WhitePixel(dpy, screen));
  XStoreName(dpy, win, "Orvane Remote support");
  Atom wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(dpy, win, &wm_delete, 1);
  XSelectInput(dpy, win, ExposureMask | KeyPressMask | ButtonPressMask | StructureNotifyMask);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  XSetForeground(dpy, gc, BlackPixel(dpy, screen));
  XMapRaised(dpy, win);
  XFlush(dpy);

  Attended answer = Attended::kRefuse;
  bool answered = false;
  while (!answered && !ctx.Done()) {
    while (!answered && XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      switch (e.type) {
        case MapNotify:
          // Without a window manager nobody gives the question the keyboard: take it.
          XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
          break;
        case Expose:
          if (e.xexpose.count == 0) Draw(dpy, win, gc, text);
          break;
        case KeyPress: {
          KeySym sym = XLookupKeysym(&e.xkey, 0);
          if (sym == XK_Return || sym == XK_KP_Enter) {
            answer = Attended::kAllow;
            answered = true;
          } else if (sym == XK_Escape) {
            answer = Attended::kRefuse;
            answered = true;
          } else if (sym == XK_v) {
            answer = Attended::kViewOnly;
            answered = true;
          }
          break;
        }
        case ButtonPress:
          for (const Button& b : kButtons) {
            if (e.xbutton.x >= b.x && e.xbutton.x < b.x + kButtonW && e.xbutton.y >= kButtonY &&
                e.xbutton.y < kButtonY + kButtonH) {
              answer = b.answer;
              answered = true;
            }
          }
          break;
        case ClientMessage:
          if (Atom(e.xclient.data.l[0]) == wm_delete) answered = true;  // closed: refused
          break;
        default:
          break;
      }
    }
    if (answered) break;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    poll(&p, 1, 100);  // wakes for events, and looks at ctx ten times a second
  }
  XFreeGC(dpy, gc);
  XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
  return answer;
}

}  // namespace orvane::hostmain
