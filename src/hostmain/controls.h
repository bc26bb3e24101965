// hostmain/controls.h: the command that opens the host controls page in the default browser.
// Linux: xdg-open (hostmain/linux/controls.cpp); Windows: rundll32's URL handler
// (hostmain/win/controls.cpp).
#pragma once

#include <string>
#include <vector>

namespace orvane::hostmain {

// "https://localhost:PORT/host.html"
std::string ControlsURL(int port);
// The program and its arguments that open ControlsURL(port) without waiting for it.
std::vector<std::string> ControlsCommand(int port);

}  // namespace orvane::hostmain
