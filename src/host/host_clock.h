// host/host_clock.h: the host clock.
//
// hostMs() is the time since the host module was initialised at process start, in milliseconds
// with microsecond resolution; RTP timestamps and the control channel's pong are made from it.
// Timed host code takes a Clock (base/clock.h) so that tests can drive time by hand.
#pragma once

#include "base/clock.h"

namespace orvane::host {

// Whole microseconds of monotonic time since process start, divided by 1000.
double hostMs();
// The host clock as clock sees it: hostMs() for the system clock.
double HostMs(Clock& clock);

}  // namespace orvane::host
