// A stand-in for the host in the child-process tests: starts `sleep 600` the way the host starts
// its encoders, from a thread that ends at once (the child must outlive that thread, only not the
// process), says "started" and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "capture/process.h"

int main() {
  orvane::Result<std::unique_ptr<orvane::capture::Process>> child;
  std::thread([&] { child = orvane::capture::StartProcess({{"sleep", "600"}}); }).join();
  if (!child) {
    std::fprintf(stderr, "start: %s\n", child.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "started\n");
  for (;;) ::pause();
}
