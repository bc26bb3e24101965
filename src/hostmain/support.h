// hostmain/support.h: the support program, `orvane-remote support [options] FILE`.
//
// A person who needs help runs it with the support.json the owner's host made. It dials the
// hubs the package lists, in order, pinning the host's certificate by the package's
// fingerprint, waits there (pings are ignored), and once the hub says `attach` plays the host's
// side of the signalling over that socket: the owner's viewer sees and controls this PC exactly
// as a host's viewer does, after the person here said yes. It listens on no port. A lost hub is
// dialled again after 1 s, 2 s, then every 5 s; the program ends when its user interrupts it, or
// with an error when the host no longer knows the package.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::hostmain {

struct SupportPackage {
  std::string name;               // the person helped
  std::string helper;             // the helping host's name
  std::vector<std::string> hubs;  // "https://address:port", in the order to try
  std::string fingerprint;        // the host certificate's SHA-256, lower-case hexadecimal
  std::string token;
};

// Reads support.json's content; an error that says which key is missing or wrong.
Result<SupportPackage> ParseSupportPackage(std::string_view text);

// The hub's WebSocket address for one of the package's hubs.
Result<std::string> HubURL(std::string_view hub, std::string_view token);

// The pause before the next round of dials after `failures` rounds in a row reached no hub.
std::chrono::milliseconds RetryDelay(int failures);

// Runs the support program until interrupted (no error) or refused by the host (that error).
Result<> RunSupport(const std::vector<std::string>& args);

}  // namespace orvane::hostmain
