// monitors/monitors.h: the monitors of the desktop, listed once at host start.
// Linux: the XRandR monitors of the X display (monitors/linux/); Windows: DXGI (monitors/win/).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "proto/monitor.h"

namespace orvane::monitors {

using proto::Monitor;

// Makes every size and position the process sees physical pixels (Windows); nothing elsewhere.
void SetDPIAware();

// The attached monitors, sorted and numbered (SortAndNumber). An empty list is no error here.
Result<std::vector<Monitor>> List();

// Sorts stably by x, then y (left to right, top to bottom in one column) and sets each ID to
// the monitor's position.
void SortAndNumber(std::vector<Monitor>& mons);

// Display scaling in percent from a DPI value (96 DPI = 100 %, 0 = unknown = 100 %).
int ScaleFromDPI(int dpi);

// One output as the graphics infrastructure (DXGI) describes it.
struct OutputInfo {
  std::string name;  // device name
  std::string gpu;   // the adapter's description
  int adapter = 0;
  int output = 0;
  int left = 0, top = 0, right = 0, bottom = 0;  // desktop coordinates, physical pixels
  bool attached = false;                         // part of the desktop
  int dpi = 0;                                   // effective horizontal DPI; 0 = unknown
};

// The monitors of the outputs that are part of the desktop, sorted and numbered; each keeps its
// own adapter and output index. The primary one is at the desktop origin.
std::vector<Monitor> FromOutputs(const std::vector<OutputInfo>& outputs);

}  // namespace orvane::monitors
