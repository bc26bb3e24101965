#include "host/linux/banner_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>

#include "base/format.h"
#include "base/log.h"

namespace orvane::host {

namespace {

constexpr unsigned kPanicModifiers = ControlMask | Mod1Mask | ShiftMask;
// Caps Lock and Num Lock change the state a grab matches: the same key with either held.
constexpr unsigned kIgnoredModifiers[] = {LockMask, Mod2Mask, LockMask | Mod2Mask};

// Xlib reports a refused grab (BadAccess: another client holds the key) asynchronously, to one
// process-wide handler. While a banner checks its grab, the handler counts errors of that
// banner's connection and hands every other connection's errors on to the handler before it.
std::mutex grab_mu;
std::atomic<Display*> grab_display = nullptr;
std::atomic<bool> grab_failed = false;
XErrorHandler previous_handler = nullptr;

int OnGrabError(Display* d, XErrorEvent* e) {
  if (d == grab_display.load()) {
    grab_failed = true;
    return 0;
  }
  return previous_handler ? previous_handler(d, e) : 0;
}

// The primary RandR monitor, as the monitor list sees the screens (monitors/linux/xrandr.cpp);
// without one the first monitor, and without RandR monitors the whole screen.
void PrimaryRect(Display* dpy, Window root, int* x, int* y, int* w) {
  *x = 0;
  *y = 0;
  *w = DisplayWidth(dpy, DefaultScreen(dpy));
  int ev = 0, err = 0, n = 0;
  if (!XRRQueryExtension(dpy, &ev, &err)) return;
  XRRMonitorInfo* infos = XRRGetMonitors(dpy, root, True, &n);
  for (int i = 0; i < n; ++i) {
    if (i == 0 || infos[i].primary) {
      *x = infos[i].x;
      *y = infos[i].y;
      *w = infos[i].width;
    }
    if (infos[i].primary) break;
  }
  if (infos) XRRFreeMonitors(infos);
}

unsigned long Pixel(Display* dpy, Color c) {
  XColor color{};
  color.red = uint16_t(c.r * 257);
  color.green = uint16_t(c.g * 257);
  color.blue = uint16_t(c.b * 257);
  color.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(dpy, DefaultColormap(dpy, DefaultScreen(dpy)), &color)) {
    return (c.r + c.g + c.b) / 3 > 127 ? WhitePixel(dpy, DefaultScreen(dpy))
                                       : BlackPixel(dpy, DefaultScreen(dpy));
  }
  return color.pixel;
}

// Core X fonts only (plain Xlib, no Xft): a bold sans of 18 pixels where the server has one,
// else the server's built-in "fixed".
XFontStruct* LoadFont(Display* dpy) {
  for (const char* name :
       {"-*-dejavu sans-bold-r-normal--18-*-*-*-p-*-iso10646-1",
        "-*-helvetica-bold-r-normal--18-*-*-*-p-*-iso10646-1",
        "-*-helvetica-bold-r-normal--18-*-*-*-p-*-iso8859-1",
        "-misc-fixed-bold-r-normal--18-*-*-*-c-*-iso10646-1", "9x18bold", "fixed"}) {
    if (XFontStruct* f = XLoadQueryFont(dpy, name)) return f;
  }
  return nullptr;
}

class X11Banner final : public Banner {
 public:
  explicit X11Banner(std::function<void()> on_panic) : Banner(std::move(on_panic)) {}
  ~X11Banner() override {
    StopWindow();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  Result<> Start(const std::string& display) {
    if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) return Errorf("banner: pipe: %s", Errno());
    std::promise<Result<>> started;
    auto ready = started.get_future();
    thread_ = std::jthread(
        [this, display, &started](std::stop_token stop) { loop(stop, display, started); });
    Result<> r = ready.get();
    if (!r && thread_.joinable()) thread_.join();
    return r;
  }

 protected:
  void Post() override {
    char b = 1;
    // A full pipe already holds a wake-up; the window thread reads the newest text anyway.
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  }
  void StopWindow() override {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    Post();
    thread_.join();
  }

 private:
  static std::string Errno() { return std::strerror(errno); }

  Result<> open(const std::string& display) {
    const char* name = display.empty() ? nullptr : display.c_str();
    dpy_ = XOpenDisplay(name);
    if (!dpy_) {
      const char* env = std::getenv("DISPLAY");
      return Errorf("open X display %q", name ? display : std::string(env ? env : ""));
    }
    int screen = DefaultScreen(dpy_);
    root_ = RootWindow(dpy_, screen);
    bg_[0] = Pixel(dpy_, kBannerBackground);
    fg_[0] = Pixel(dpy_, kBannerForeground);
    bg_[1] = Pixel(dpy_, kAttentionBackground);
    fg_[1] = Pixel(dpy_, kAttentionForeground);
    font_ = LoadFont(dpy_);

    int px = 0, py = 0, pw = 0;
    PrimaryRect(dpy_, root_, &px, &py, &pw);
    XSetWindowAttributes a{};
    // Override-redirect: no window manager frames, moves or focuses the bar.
    a.override_redirect = True;
    a.background_pixel = bg_[0];
    a.event_mask = ExposureMask;
    win_ = XCreateWindow(dpy_, root_, px + (pw - kBannerWidth) / 2, py, kBannerWidth, kBannerHeight,
                         0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    XClassHint cls{};
    std::string res_name = "orvane-remote", res_class(kBannerClass);
    cls.res_name = res_name.data();
    cls.res_class = res_class.data();
    XSetClassHint(dpy_, win_, &cls);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(dpy_, win_, &hints);
    // Honoured by compositors; without one the bar is opaque.
    unsigned long opacity = (unsigned long)(0xFFFFFFFFul / 255u * unsigned(kBannerOpacity));
    XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_WINDOW_OPACITY", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&opacity), 1);
    int shape_ev = 0, shape_err = 0;
    if (XShapeQueryExtension(dpy_, &shape_ev, &shape_err)) {
      // An empty input region: pointer events go to whatever is below the bar.
      XShapeCombineRectangles(dpy_, win_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    } else {
      log::Printf("banner: the X display has no SHAPE extension; the bar takes clicks");
    }
    gc_ = XCreateGC(dpy_, win_, 0, nullptr);
    if (font_) XSetFont(dpy_, gc_, font_->fid);
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(dpy_, True, &detectable);
    SetHotkeyRegistered(grabHotkey());
    XSync(dpy_, False);
    return {};
  }

  bool grabHotkey() {
    key_ = XKeysymToKeycode(dpy_, XK_q);
    if (key_ == 0) {
      log::Printf("banner: panic hotkey Ctrl+Alt+Shift+Q not registered: no Q key on the display");
      return false;
    }
    std::lock_guard lock(grab_mu);
    XSync(dpy_, False);
    grab_display = dpy_;
    grab_failed = false;
    previous_handler = XSetErrorHandler(OnGrabError);
    XGrabKey(dpy_, key_, kPanicModifiers, root_, False, GrabModeAsync, GrabModeAsync);
    XSync(dpy_, False);
    bool ok = !grab_failed;
    if (ok) {
      // Best effort: a lock key held by the person should not turn the hotkey off.
      for (unsigned extra : kIgnoredModifiers) {
        XGrabKey(dpy_, key_, kPanicModifiers | extra, root_, False, GrabModeAsync, GrabModeAsync);
      }
      XSync(dpy_, False);
    }
    XSetErrorHandler(previous_handler);
    grab_display = nullptr;
    if (!ok) {
      log::Printf("banner: panic hotkey Ctrl+Alt+Shift+Q not registered: another program holds it");
    }
    return ok;
  }

  void close() {
    if (!dpy_) return;
    if (key_ != 0) XUngrabKey(dpy_, key_, AnyModifier, root_);
    if (gc_) XFreeGC(dpy_, gc_);
    if (font_) XFreeFont(dpy_, font_);
    if (win_) XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }

  void loop(std::stop_token stop, const std::string& display, std::promise<Result<>>& started) {
    if (auto opened = open(display); !opened) {
      close();
      started.set_value(tl::unexpected(opened.error()));
      return;
    }
    started.set_value({});  // `started` lives only until here
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!stop.stop_requested()) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
      }
      XFlush(dpy_);
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
        if (!stop.stop_requested()) update();
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        log::Printf("banner: the X display closed the connection");
        break;
      }
    }
    close();
  }

  void handle(const XEvent& ev) {
    switch (ev.type) {
      case Expose:
        if (ev.xexpose.count == 0) draw();
        break;
      case KeyPress:
        // Detectable auto-repeat sends presses without releases while the key is held: one
        // panic per press.
        if (ev.xkey.keycode == key_ && (ev.xkey.state & kPanicModifiers) == kPanicModifiers &&
            !key_down_) {
          key_down_ = true;
          Panic();
        }
        break;
      case KeyRelease:
        if (ev.xkey.keycode == key_) key_down_ = false;
        break;
      default:
        break;
    }
  }

  void update() {
    shown_ = Current();
    if (shown_.text.empty()) {
      XUnmapWindow(dpy_, win_);
      return;
    }
    XMapRaised(dpy_, win_);
    draw();
  }

  // Code points as the font's two-byte characters; those it cannot show become '?'.
  std::vector<XChar2b> Glyphs(std::string_view text) const {
    std::vector<XChar2b> out;
    bool one_row = !font_ || font_->max_byte1 == 0;
    for (char32_t cp : DecodeUTF8(text)) {
      if (cp > 0xFFFF || (one_row && cp > 0xFF)) cp = U'?';
      out.push_back(
          XChar2b{static_cast<unsigned char>(cp >> 8), static_cast<unsigned char>(cp & 0xFF)});
    }
    return out;
  }

  int Width(std::string_view text) const {
    if (!font_) return int(text.size()) * 8;
    auto g = Glyphs(text);
    return XTextWidth16(font_, g.data(), int(g.size()));
  }

  void draw() {
    if (shown_.text.empty()) return;
    int i = shown_.attention ? 1 : 0;
    XSetForeground(dpy_, gc_, bg_[i]);
    XFillRectangle(dpy_, win_, gc_, 0, 0, kBannerWidth, kBannerHeight);
    constexpr int kMargin = 12;
    std::string line = Ellipsize(shown_.text, kBannerWidth - 2 * kMargin,
                                 [this](std::string_view t) { return Width(t); });
    auto glyphs = Glyphs(line);
    int w = Width(line);
    int ascent = font_ ? font_->ascent : 12, descent = font_ ? font_->descent : 3;
    XSetForeground(dpy_, gc_, fg_[i]);
    XDrawString16(dpy_, win_, gc_, (kBannerWidth - w) / 2, (kBannerHeight + ascent - descent) / 2,
                  glyphs.data(), int(glyphs.size()));
  }

  int wake_[2] = {-1, -1};
  std::jthread thread_;
  // The window thread's own, after Start returned.
  Display* dpy_ = nullptr;
  Window root_ = 0, win_ = 0;
  GC gc_ = nullptr;
  XFontStruct* font_ = nullptr;
  unsigned long bg_[2] = {0, 0}, fg_[2] = {0, 0};
  KeyCode key_ = 0;
  bool key_down_ = false;
  BannerText shown_;
};

}  // namespace

Result<std::shared_ptr<Banner>> NewX11Banner(const std::string& display,
                                             std::function<void()> on_panic) {
  auto banner = std::make_shared<X11Banner>(std::move(on_panic));
  ORV_TRY(banner->Start(display));
  return std::shared_ptr<Banner>(std::move(banner));
}

Result<std::shared_ptr<Banner>> NewBanner(std::function<void()> on_panic) {
  return NewX11Banner("", std::move(on_panic));
}

}  // namespace orvane::host
