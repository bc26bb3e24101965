// base/paths.h: where per-user settings live.
// Linux: $XDG_CONFIG_HOME, else ~/.config (base/linux/paths.cpp).
// Windows: the roaming application-data folder (base/win/paths.cpp).
#pragma once

#include <string>

#include "base/error.h"

namespace orvane::paths {

Result<std::string> UserConfigDir();

}  // namespace orvane::paths
