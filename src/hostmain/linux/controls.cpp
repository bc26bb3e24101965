/*
 * Builds the xdg-open command line that opens the host controls page.
 */
#include "hostmain/controls.h"

namespace orvane::hostmain {

std::vector<std::string> ControlsCommand(int port) { return {"xdg-open", ControlsURL(port)}; }

}  // namespace orvane::hostmain
