/*
 * Names the host data folders; a user configuration folder that cannot be found is left out rather
 * than failing the list.
 */
#include <cstdlib>

#include "app/desktop.h"
#include "base/files.h"
#include "base/paths.h"

namespace orvane::app {

std::vector<std::string> serviceDirs();  // per platform

std::vector<std::string> HostDirs() {
  if (const char* dir = std::getenv("ORVANE_REMOTE_HOSTDIR"); dir && *dir) return {dir};
  std::vector<std::string> out = serviceDirs();
  if (auto base = paths::UserConfigDir()) out.push_back(files::Join(*base, "OrvaneRemote"));
  return out;
}

}  // namespace orvane::app
