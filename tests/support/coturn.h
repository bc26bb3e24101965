// coturn for the relay tests: a configuration made from the repository's scripts/coturn.conf
// with the test's secret, port and addresses, and its user database and pid file in the test's
// folder.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orvane::testing {

// Writes dir/turnserver.conf listening and relaying on the given addresses (UDP only, the log
// on standard output, which says "SQLite DB connection success" once it serves); the command
// that starts it.
inline std::vector<std::string> CoturnCommand(const TempDir& dir, const std::string& secret,
                                              int port, const std::vector<std::string>& ips) {
  std::string conf = ReadFile(ORVANE_SOURCE_DIR "/scripts/coturn.conf");
  conf =
      std::regex_replace(conf, std::regex("static-auth-secret=.*"), "static-auth-secret=" + secret);
  conf = std::regex_replace(conf, std::regex("listening-port=.*"),
                            "listening-port=" + std::to_string(port));
  for (const auto& ip : ips) conf += "listening-ip=" + ip + "\n";
  for (const auto& ip : ips) conf += "relay-ip=" + ip + "\n";
  conf += "no-tcp\nsimple-log\nlog-file=stdout\nuserdb=" + (dir / "turndb") +
          "\npidfile=" + (dir / "turn.pid") + "\n";
  WriteFile(dir / "turnserver.conf", conf);
  return {"/usr/bin/turnserver", "-c", dir / "turnserver.conf"};
}

}  // namespace orvane::testing
