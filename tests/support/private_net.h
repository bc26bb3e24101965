// Whether this test process runs in a network namespace of its own. Hosts announce themselves by
// broadcast on every private network of the machine and bind the ports of their settings, so
// tests start them only inside one: CTest runs every test program through
// tests/support/private-net, and the helpers that start a host check it here.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace orvane::testing {

// True when loopback is the only network interface this process sees (its namespace's list in
// /proc/self/net/dev): then nothing it sends can leave the machine or reach another test. The
// machine's own namespace always has more.
inline bool InPrivateNetwork() {
  std::ifstream in("/proc/self/net/dev");
  std::string line;
  int lines = 0;
  bool only_lo = true;
  while (std::getline(in, line)) {
    if (++lines <= 2) continue;  // the two heading lines
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto first = line.find_first_not_of(' ');
    if (line.substr(first, colon - first) != "lo") only_lo = false;
  }
  return lines > 2 && only_lo;
}

// Fails the current test (and answers false) outside a private network namespace.
inline bool RequirePrivateNetwork() {
  if (InPrivateNetwork()) return true;
  ADD_FAILURE() << "a test host must run in a network namespace of its own: run the test "
                   "program through tests/support/private-net (CTest does)";
  return false;
}

}  // namespace orvane::testing
