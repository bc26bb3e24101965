// proto/host_info.h: host-info.json, the file through which the viewer application finds the
// host running on the same PC (its port and certificate fingerprint, whether it runs).
//
// The host writes it to public/host-info.json in its data folder; readers take the newest one
// and tell a stale file from a live host by its pid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::proto {

struct HostInfo {
  std::string ID;
  std::string Name;
  int Port = 0;
  std::string Fingerprint;
  std::string Mode;
  bool Paused = false;
  std::string SignedInAs;  // the account e-mail while signed in; left out when empty
  int64_t PID = 0;
  bool operator==(const HostInfo&) const = default;
};

// Keys in the order id, name, port, fingerprint, mode, paused, signed_in_as, pid; indented by
// one space, no trailing newline.
std::string EncodeHostInfo(const HostInfo& info);
// Keys matched without regard to case, unknown keys ignored; a value of the wrong type fails.
Result<HostInfo> DecodeHostInfo(std::string_view text);

}  // namespace orvane::proto
