// hostmain/desk.h: what the host and the support program share of start-up: this PC's
// monitors, input, media source, gamepads and banner wired into one Host, before Init.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "host/banner.h"
#include "host/host.h"

namespace orvane::hostmain {

struct HostSetup {
  std::string data;         // the data folder (sessions.log goes there)
  bool fake_input = false;  // log input instead of injecting it (tests)
};

struct Desk {
  std::shared_ptr<host::Host> host;
  std::shared_ptr<host::Banner> banner;  // none when the banner could not be made
};

// Lists the monitors (an error without any), chooses the injector and the gamepad bus, makes
// the capture source and the banner, and fills a Host with them and cfg. The certificate fields
// and OpenControls are the caller's.
Result<Desk> OpenDesk(const HostSetup& setup, std::shared_ptr<config::Config> cfg);

}  // namespace orvane::hostmain
