/*
 * Counts steady time from a reading taken during static initialisation, so a change of the wall
 * clock never shifts it.
 */
#include "host/host_clock.h"

namespace orvane::host {
namespace {

const std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();

}  // namespace

double hostMs() { return HostMs(SystemClock()); }

double HostMs(Clock& clock) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock.Now() - g_start);
  return double(us.count()) / 1000.0;
}

}  // namespace orvane::host
