/*
 * Builds the rundll32 command line that opens the host controls page.
 */
#include "hostmain/controls.h"

namespace orvane::hostmain {

std::vector<std::string> ControlsCommand(int port) {
  return {"rundll32", "url.dll,FileProtocolHandler", ControlsURL(port)};
}

}  // namespace orvane::hostmain
