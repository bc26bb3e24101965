// Whether this test process runs in the network namespace that tests/support/private-net made
// for it. Hosts announce themselves by broadcast on every private network of the machine and bind
// the ports of their settings, so tests start them only inside one: CTest runs every test
// program through that script, and the helpers that start a host check it here.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace orvane::testing {

// True when this process's network namespace is the one the script named in
// ORVANE_PRIVATE_NET (the namespace's inode as /proc/self/ns/net shows it).
inline bool InPrivateNetwork() {
  const char* want = std::getenv("ORVANE_PRIVATE_NET");
  char self[128];
  ssize_t n = ::readlink("/proc/self/ns/net", self, sizeof self - 1);
  if (!want || n <= 0) return false;
  return std::string(self, size_t(n)) == want;
}

// Fails the current test (and answers false) outside such a namespace.
inline bool RequirePrivateNetwork() {
  if (InPrivateNetwork()) return true;
  ADD_FAILURE() << "a test host must run in a network namespace of its own: run the test "
                   "program through tests/support/private-net (CTest does)";
  return false;
}

}  // namespace orvane::testing
