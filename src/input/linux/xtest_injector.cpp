#include "input/linux/xtest_injector.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "input/evdev_keys.h"
#include "input/injection_thread.h"
#include "input/linux/spare_keys.h"
#include "input/wheel.h"

namespace orvane::input {

namespace {

constexpr size_t kQueueSize = 64;
// Time a client gets to handle a key before its spare key code is pointed at another keysym.
constexpr auto kRemapGap = std::chrono::milliseconds(30);
constexpr char kLost[] = "X display connection lost";

struct Op {
  enum Kind { kMoveAbs, kMoveRel, kButton, kKey, kWheel, kType } kind = kMoveAbs;
  int a = 0, b = 0;
  bool down = false;
  bool ext = false;
};

int SaturatedAdd(int a, int b) {
  int64_t s = int64_t(a) + b;
  return int(
      std::clamp<int64_t>(s, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

bool FoldMoves(Op& queued, const Op& next) {
  if (queued.kind != next.kind) return false;
  if (next.kind == Op::kMoveAbs) {
    queued.a = next.a;
    queued.b = next.b;
    return true;
  }
  if (next.kind == Op::kMoveRel) {
    queued.a = SaturatedAdd(queued.a, next.a);
    queued.b = SaturatedAdd(queued.b, next.b);
    return true;
  }
  return false;
}

// Xlib ends the process when a connection breaks unless the process-wide handler returns and
// the display has an exit handler of its own; displays without one still end the process.
int LogIOError(Display*) {
  log::Printf("input: %s", kLost);
  return 0;
}

// Key codes that no key uses (no keysym at any level, no modifier).
std::vector<int> FindSpares(Display* dpy) {
  int min = 0, max = 0;
  XDisplayKeycodes(dpy, &min, &max);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy, KeyCode(min), max - min + 1, &per);
  XModifierKeymap* mods = XGetModifierMapping(dpy);
  std::vector<int> out;
  for (int k = min; syms && k <= max; ++k) {
    bool used = false;
    for (int i = 0; i < per && !used; ++i) used = syms[(k - min) * per + i] != NoSymbol;
    for (int i = 0; mods && i < 8 * mods->max_keypermod && !used; ++i) {
      used = mods->modifiermap[i] == k;
    }
    if (!used) out.push_back(k);
  }
  if (syms) XFree(syms);
  if (mods) XFreeModifiermap(mods);
  return out;
}

class XTestInjector final : public Injector {
 public:
  explicit XTestInjector(Display* dpy) : dpy_(dpy), spares_(FindSpares(dpy)) {
    XDisplayKeycodes(dpy_, &min_keycode_, &max_keycode_);
    screen_ = DefaultScreen(dpy_);
    XSetIOErrorExitHandler(
        dpy_, [](Display*, void* self) { static_cast<XTestInjector*>(self)->lost_ = true; }, this);
    thread_ = std::make_unique<InjectionThread<Op>>(
        kQueueSize, [this](Op& op) { return perform(op); }, FoldMoves, [this] { close(); });
  }

  ~XTestInjector() override { thread_->Stop(); }

  Result<> Button(int button, bool down) override {
    Op op;
    op.kind = Op::kButton;
    op.a = button;
    op.down = down;
    return thread_->Send(std::move(op));
  }
  Result<> Key(uint16_t scan, bool extended, bool down) override {
    Op op;
    op.kind = Op::kKey;
    op.a = scan;
    op.ext = extended;
    op.down = down;
    return thread_->Send(std::move(op));
  }
  Result<> MoveAbs(int x, int y) override { return post(Op::kMoveAbs, x, y); }
  Result<> MoveRel(int dx, int dy) override { return post(Op::kMoveRel, dx, dy); }
  // One queue item per character, so that pointer moves get their turn during a long text.
  Result<> Text(const std::string& text) override {
    for (uint32_t sym : x11::TextKeysyms(text)) {
      Op op;
      op.kind = Op::kType;
      op.a = int(sym);
      ORV_TRY(thread_->Send(std::move(op)));
    }
    return {};
  }
  Result<> Wheel(int dx, int dy) override {
    Op op;
    op.kind = Op::kWheel;
    op.a = dx;
    op.b = dy;
    return thread_->Send(std::move(op));
  }

 private:
  Result<> post(Op::Kind kind, int a, int b) {
    if (lost_) return Fail(kLost);
    Op op;
    op.kind = kind;
    op.a = a;
    op.b = b;
    thread_->Post(std::move(op));
    return {};
  }

  // On the injection thread, last: a connection that broke there can only be closed there.
  void close() {
    if (!lost_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      for (int k : spares_.Mapped()) XChangeKeyboardMapping(dpy_, k, 2, none, 1);
      XSync(dpy_, False);
    }
    XCloseDisplay(dpy_);
  }

  // On the injection thread only, like every use of dpy_ after construction.
  Result<> perform(Op& op) {
    if (lost_) return Fail(kLost);
    Result<> r;
    switch (op.kind) {
      case Op::kMoveAbs:
        XTestFakeMotionEvent(dpy_, screen_, op.a, op.b, CurrentTime);
        XFlush(dpy_);
        return lost_ ? Fail(kLost) : Result<>{};
      case Op::kMoveRel:
        XTestFakeRelativeMotionEvent(dpy_, op.a, op.b, CurrentTime);
        XFlush(dpy_);
        return lost_ ? Fail(kLost) : Result<>{};
      case Op::kButton:
        r = button(op.a, op.down);
        break;
      case Op::kKey:
        r = key(uint16_t(op.a), op.ext, op.down);
        break;
      case Op::kWheel:
        wheel(op.a, op.b);
        break;
      case Op::kType:
        r = type(uint32_t(op.a));
        break;
    }
    // Waiting for the server's answer makes the result mean "injected", and a broken
    // connection shows here.
    XSync(dpy_, False);
    if (lost_) return Fail(kLost);
    return r;
  }

  Result<> button(int b, bool down) {
    static constexpr unsigned kXButtons[] = {1, 2, 3, 8, 9};  // left, middle, right, back, fwd
    if (b < 0 || b > 4) return Errorf("bad button %d", b);
    XTestFakeButtonEvent(dpy_, kXButtons[b], down, CurrentTime);
    return {};
  }

  Result<> key(uint16_t scan, bool ext, bool down) {
    auto evdev = ScanToEvdev(scan, ext);
    int code = evdev ? *evdev + kXKeycodeOffset : 0;
    if (!evdev || code < min_keycode_ || code > max_keycode_) {
      return Errorf("no X key for scan code %#x%s", scan, ext ? " (extended)" : "");
    }
    XTestFakeKeyEvent(dpy_, unsigned(code), down, CurrentTime);
    return {};
  }

  void wheel(int dx, int dy) {
    auto n = notches_.Add(dx, dy);
    auto turn = [&](int count, unsigned negative, unsigned positive) {
      unsigned b = count < 0 ? negative : positive;
      for (int i = 0; i < std::abs(count); ++i) {
        XTestFakeButtonEvent(dpy_, b, True, CurrentTime);
        XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
      }
    };
    turn(n.Y, 4, 5);  // X buttons: 4 up, 5 down, 6 left, 7 right
    turn(n.X, 6, 7);
  }

  // Types one character: its keysym on a spare key code, pressed and released.
  Result<> type(uint32_t sym) {
    auto now = x11::SpareKeys::Clock::now();
    auto pick = spares_.Take(sym, now);
    if (!pick) return Fail("no spare X key code for typing text");
    if (pick->Remap) {
      if (now - pick->LastUsed < kRemapGap)
        std::this_thread::sleep_until(pick->LastUsed + kRemapGap);
      // Both levels: a lone letter keysym would give its lower case without Shift.
      KeySym both[2] = {KeySym(sym), KeySym(sym)};
      XChangeKeyboardMapping(dpy_, pick->Keycode, 2, both, 1);
    }
    XTestFakeKeyEvent(dpy_, unsigned(pick->Keycode), True, CurrentTime);
    XTestFakeKeyEvent(dpy_, unsigned(pick->Keycode), False, CurrentTime);
    return {};
  }

  Display* const dpy_;
  std::atomic<bool> lost_ = false;
  int screen_ = 0;
  int min_keycode_ = 8, max_keycode_ = 255;
  x11::SpareKeys spares_;  // injection thread only
  WheelNotches notches_;   // injection thread only
  std::unique_ptr<InjectionThread<Op>> thread_;
};

}  // namespace

Result<std::unique_ptr<Injector>> NewXTestInjector(const std::string& display) {
  static std::once_flag handler_once;
  std::call_once(handler_once, [] { XSetIOErrorHandler(LogIOError); });
  const char* name = display.empty() ? nullptr : display.c_str();
  Display* dpy = XOpenDisplay(name);
  std::string shown = name ? display : (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
  if (!dpy) return Errorf("open X display %q", shown);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
    XCloseDisplay(dpy);
    return Errorf("X display %q has no XTEST extension", shown);
  }
  return std::unique_ptr<Injector>(new XTestInjector(dpy));
}

Result<std::unique_ptr<Injector>> NewInjector() { return NewXTestInjector(""); }

}  // namespace orvane::input
