// host/linux/banner_x11.h: the session banner as an X11 window (Xlib, XShape, XRandR).
//
// An override-redirect window, so no window manager frames, places or focuses it, raised above
// the others at each update, with an empty input shape so that every click goes through to what
// is under it. The panic hotkey is a passive grab of Ctrl+Alt+Shift+Q on the root window; when
// another client holds it already the grab fails, that is logged, and the text leaves the key
// out.
//
// X11 has no way to keep one window out of a screen capture: x11grab reads the screen as it is,
// so on Linux the viewers see the bar in the stream just as the person at the PC does.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/banner.h"

namespace orvane::host {

// The banner on the X display of that name ("" = $DISPLAY). NewBanner uses "".
Result<std::shared_ptr<Banner>> NewX11Banner(const std::string& display,
                                             std::function<void()> on_panic);

}  // namespace orvane::host
