/*
 * Writes the host's details as indented JSON and reads them back, marking errors from the parse or
 * from a field as host info.
 */
#include "proto/host_info.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace orvane::proto {

std::string EncodeHostInfo(const HostInfo& info) {
  OrderedJson j;
  j["id"] = info.ID;
  j["name"] = info.Name;
  j["port"] = info.Port;
  j["fingerprint"] = info.Fingerprint;
  j["mode"] = info.Mode;
  j["paused"] = info.Paused;
  if (!info.SignedInAs.empty()) j["signed_in_as"] = info.SignedInAs;
  j["pid"] = info.PID;
  return j.dump(1);
}

Result<HostInfo> DecodeHostInfo(std::string_view text) {
  Json j = ORV_TRY_WRAP(json::ParseObject(text), "host info");
  HostInfo info;
  // The braced list runs all eight reads before the loop starts, so the loop only looks for the
  // first failure in key order. By then info may be partly filled, but it is returned only when
  // every read succeeded.
  for (auto read :
       {json::Read(j, "id", info.ID), json::Read(j, "name", info.Name),
        json::Read(j, "port", info.Port), json::Read(j, "fingerprint", info.Fingerprint),
        json::Read(j, "mode", info.Mode), json::Read(j, "paused", info.Paused),
        json::Read(j, "signed_in_as", info.SignedInAs), json::Read(j, "pid", info.PID)}) {
    if (!read) return Fail(read.error().Wrap("host info"));
  }
  return info;
}

}  // namespace orvane::proto
