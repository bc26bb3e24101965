#include <cstdio>

#include "app/desktop.h"
#include "base/log.h"

namespace orvane::app {

// A host here runs as the user (no service), so its folder is the user's one only.
std::vector<std::string> serviceDirs() { return {}; }

std::vector<std::string> OpenPageCommand(const std::string& url) { return {"xdg-open", url}; }

void ShowMessage(const std::string& title, const std::string& text) {
  log::Printf("%s: %s", title, text);
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

}  // namespace orvane::app
