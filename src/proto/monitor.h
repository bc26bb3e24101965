// proto/monitor.h: one display of the host, as listed at start and sent to viewers in `ready`.
#pragma once

#include <string>

#include "base/json.h"

namespace orvane::proto {

struct Monitor {
  int ID = 0;        // position after sorting by x, then y, from 0
  std::string Name;  // the output's device name
  std::string GPU;   // the graphics adapter that drives it
  int Adapter = 0;   // adapter index (DXGI enumeration; 0 on Linux)
  int Output = 0;    // output index on that adapter
  int X = 0, Y = 0;  // top-left corner on the virtual desktop, physical pixels
  int W = 0, H = 0;  // size in physical pixels
  int Scale = 100;   // display scaling in percent (100 = 96 DPI)
  bool Primary = false;
  bool operator==(const Monitor&) const = default;
};

OrderedJson ToJson(const Monitor& m);
Result<Monitor> MonitorFromJson(const Json& j);

}  // namespace orvane::proto
