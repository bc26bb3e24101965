#include <cstdio>

#include "app/desktop.h"
#include "base/log.h"

namespace orvane::app {

// A host run as a system service keeps its data here; one run by the user has its folder in the
// user's configuration folder, which HostDirs adds after this one.
std::vector<std::string> serviceDirs() { return {"/var/lib/orvane-remote"}; }

std::vector<std::string> OpenPageCommand(const std::string& url) { return {"xdg-open", url}; }

void ShowMessage(const std::string& title, const std::string& text) {
  log::Printf("%s: %s", title, text);
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

}  // namespace orvane::app
