/*
 * Picks the base directory for per-user settings from the environment, treating empty variables as
 * unset, without creating or checking the directory.
 */
#include <cstdlib>

#include "base/paths.h"

namespace orvane::paths {

Result<std::string> UserConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    if (xdg[0] != '/') return Fail("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

}  // namespace orvane::paths
