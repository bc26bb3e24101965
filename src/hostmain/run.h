// hostmain/run.h: host start-up, `orvane-remote host [options]`.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace orvane::hostmain {

inline constexpr uint64_t kHostLogLimit = 5 * 1024 * 1024;
// sessions.log rotates to sessions.log.1 at 1 MiB (some ten thousand events): at most about 2 MiB
// on disk, however long the host runs and whoever keeps asking.
inline constexpr uint64_t kSessionsLogLimit = 1024 * 1024;

// Reads the host options, opens the logs, loads configuration and identity, lists the monitors,
// builds the Host and serves until interrupted. Returns only when the host stops.
Result<> Run(const std::vector<std::string>& args);

}  // namespace orvane::hostmain
