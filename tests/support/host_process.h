// The real orvane-remote program for end-to-end tests. A host announces itself by broadcast on
// every private network of the machine and binds the ports of its settings, so a test may start
// one only inside a network namespace of its own (see support/private_net.h): no test can forget.
#pragma once

#include <string>
#include <vector>

#include "support/child.h"
#include "support/private_net.h"

namespace orvane::testing {

inline const std::string kHostBinary = ORVANE_BINARY_DIR "/orvane-remote";

// Runs kHostBinary with args (the mode word first: "host", ...) and extra environment entries.
// Outside a private network namespace it fails the test and runs /bin/false instead.
class HostProcess : public Child {
 public:
  HostProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
      : Child(Argv(args), env) {}

 private:
  static std::vector<std::string> Argv(const std::vector<std::string>& args) {
    if (!RequirePrivateNetwork()) return {"/bin/false"};
    std::vector<std::string> argv = {kHostBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

}  // namespace orvane::testing
