// screen_painter: paints a picture whose age a viewer can read, on the root window of $DISPLAY.
//
// The left half shows a number as 10 horizontal bands (the top band is the lowest bit; a bright
// band is a 1, a dark one a 0) whose colour also changes with the number; the number goes up by
// one every period. The bands carry the number's Gray code, in which the next number differs
// in one band only: a frame that an encoder has only partly brought up to date still reads as
// the old number or the new one, never as a third. The right half is noise that jumps to a new
// random place every frame, so that the encoder has as much work as a busy picture gives it (a
// picture that only slides would be cheap: motion search finds it). After each new number is on the
// screen (the X server has done the drawing) one line "PAINT <n> <ms>" goes to standard output,
// with the wall-clock time in milliseconds; a viewer that reads the number off the picture at its
// own wall-clock time knows how old the picture it shows is.
//
// Usage: screen_painter [period_ms [fps]]   (defaults 1000 and 60); runs until killed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int kBands = 10;

double WallMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

unsigned long Pixel(int r, int g, int b) { return (unsigned long)(r << 16 | g << 8 | b); }

}  // namespace

int main(int argc, char** argv) {
  const int period_ms = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int fps = argc > 2 ? std::atoi(argv[2]) : 60;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "screen_painter: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const int depth = DefaultDepth(d, screen);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  const int half = w / 2;
  GC gc = XCreateGC(d, root, 0, nullptr);

  // Noise twice the size of the right half in each direction: every frame shows another part.
  const int nw = 2 * (w - half), nh = 2 * h;
  Pixmap noise = XCreatePixmap(d, root, unsigned(nw), unsigned(nh), unsigned(depth));
  {
    XImage* img = XCreateImage(d, DefaultVisual(d, screen), unsigned(depth), ZPixmap, 0, nullptr,
                               unsigned(nw), unsigned(nh), 32, 0);
    img->data = static_cast<char*>(std::malloc(size_t(img->bytes_per_line) * size_t(nh)));
    std::mt19937 rng(7);
    for (int y = 0; y < nh; y++)
      for (int x = 0; x < nw; x++) XPutPixel(img, x, y, rng() & 0xffffff);
    XPutImage(d, noise, gc, img, 0, 0, 0, 0, unsigned(nw), unsigned(nh));
    XDestroyImage(img);
  }
  Pixmap left = XCreatePixmap(d, root, unsigned(half), unsigned(h), unsigned(depth));
  const unsigned long bright[] = {Pixel(255, 255, 255), Pixel(255, 224, 32), Pixel(32, 232, 255),
                                  Pixel(255, 128, 255)};
  const unsigned long dark = Pixel(0, 0, 40);

  std::mt19937 rng(11);
  const auto frame = std::chrono::microseconds(1000000 / (fps > 0 ? fps : 60));
  auto next = std::chrono::steady_clock::now();
  auto change = next;
  for (int n = 1;; n++) {
    // One copy per half: each lands in one request, so that a grab never sees half a number.
    const int gray = n ^ (n >> 1);
    for (int b = 0; b < kBands; b++) {
      XSetForeground(d, gc, (gray >> b) & 1 ? bright[n % 4] : dark);
      int y0 = b * h / kBands, y1 = (b + 1) * h / kBands;
      XFillRectangle(d, left, gc, 0, y0, unsigned(half), unsigned(y1 - y0));
    }
    XCopyArea(d, left, root, gc, 0, 0, unsigned(half), unsigned(h), 0, 0);
    XSync(d, False);
    std::printf("PAINT %d %.1f\n", n, WallMs());
    std::fflush(stdout);
    change += std::chrono::milliseconds(period_ms);
    while (next < change) {
      XCopyArea(d, noise, root, gc, int(rng() % unsigned(nw - (w - half))),
                int(rng() % unsigned(nh - h)), unsigned(w - half), unsigned(h), half, 0);
      XFlush(d);
      next += frame;
      std::this_thread::sleep_until(next);
    }
  }
}
