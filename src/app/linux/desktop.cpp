#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/desktop.h"
#include "base/log.h"

namespace orvane::app {

// A host run as a system service keeps its data here; one run by the user has its folder in the
// user's configuration folder, which HostDirs adds after this one.
std::vector<std::string> serviceDirs() { return {"/var/lib/orvane-remote"}; }

namespace {

// The full path of a program found in PATH, or empty.
std::string inPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string full = std::string(dir) + "/" + std::string(name);
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

}  // namespace

// Until the application has a window of its own, its page opens as an application window of
// Chromium (no tabs, no address bar) where there is one, else in the desktop's browser.
std::vector<std::string> OpenPageCommand(const std::string& url) {
  for (std::string_view name : {"chromium", "chromium-browser", "google-chrome"}) {
    std::string full = inPath(name);
    if (!full.empty()) return {full, "--app=" + url};
  }
  return {"xdg-open", url};
}

void ShowMessage(const std::string& title, const std::string& text) {
  log::Printf("%s: %s", title, text);
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

}  // namespace orvane::app
