// The monitors of the X display named by $DISPLAY, through XRandR 1.5 monitor objects (which
// `xrandr --setmonitor` also makes, so one virtual screen can carry several monitors).
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/format.h"
#include "monitors/monitors.h"

namespace orvane::monitors {
namespace {

// The desktop's DPI setting (Xft.dpi, which desktops use for scaling), else the screen's
// physical DPI, else 96.
int ServerDPI(Display* dpy) {
  if (const char* rms = XResourceManagerString(dpy)) {
    XrmInitialize();
    XrmDatabase db = XrmGetStringDatabase(rms);
    char* type = nullptr;
    XrmValue value{};
    int dpi = 0;
    if (db && XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) {
      dpi = int(std::lround(std::atof(value.addr)));
    }
    if (db) XrmDestroyDatabase(db);
    if (dpi > 0) return dpi;
  }
  int screen = DefaultScreen(dpy);
  int mm = DisplayWidthMM(dpy, screen);
  if (mm <= 0) return 96;
  return int(std::lround(DisplayWidth(dpy, screen) * 25.4 / mm));
}

}  // namespace

void SetDPIAware() {}

Result<std::vector<Monitor>> List() {
  const char* name = std::getenv("DISPLAY");
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return Errorf("cannot open X display %q", name ? name : "");
  std::string gpu = Format("X display %s", DisplayString(dpy));
  int scale = ScaleFromDPI(ServerDPI(dpy));
  Window root = DefaultRootWindow(dpy);

  std::vector<Monitor> out;
  int event_base = 0, error_base = 0, n = 0;
  XRRMonitorInfo* infos = nullptr;
  if (XRRQueryExtension(dpy, &event_base, &error_base)) {
    infos = XRRGetMonitors(dpy, root, True, &n);
  }
  for (int i = 0; i < n; ++i) {
    Monitor m;
    char* atom = infos[i].name ? XGetAtomName(dpy, infos[i].name) : nullptr;
    m.Name = atom ? atom : Format("monitor-%d", i);
    if (atom) XFree(atom);
    m.GPU = gpu;
    m.Adapter = 0;
    m.Output = i;
    m.X = infos[i].x;
    m.Y = infos[i].y;
    m.W = infos[i].width;
    m.H = infos[i].height;
    m.Scale = scale;
    m.Primary = infos[i].primary != 0;
    out.push_back(m);
  }
  if (infos) XRRFreeMonitors(infos);
  if (out.empty()) {
    // A server without RandR monitors: the whole screen is the one monitor.
    int screen = DefaultScreen(dpy);
    Monitor m;
    m.Name = "screen";
    m.GPU = gpu;
    m.W = DisplayWidth(dpy, screen);
    m.H = DisplayHeight(dpy, screen);
    m.Scale = scale;
    m.Primary = true;
    out.push_back(m);
  }
  XCloseDisplay(dpy);
  // Without a monitor marked primary, the one at the desktop origin is, as on Windows.
  bool any_primary = false;
  for (const auto& m : out) any_primary |= m.Primary;
  if (!any_primary) {
    for (auto& m : out) m.Primary = m.X == 0 && m.Y == 0;
  }
  SortAndNumber(out);
  return out;
}

}  // namespace orvane::monitors
