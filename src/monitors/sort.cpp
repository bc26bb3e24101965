/*
 * Orders monitors by desktop position and builds such a list from graphics outputs, dropping
 * unattached ones before numbering so that the IDs have no gaps.
 */
#include <algorithm>

#include "monitors/monitors.h"

namespace orvane::monitors {

void SortAndNumber(std::vector<Monitor>& mons) {
  std::stable_sort(mons.begin(), mons.end(), [](const Monitor& a, const Monitor& b) {
    if (a.X != b.X) return a.X < b.X;
    return a.Y < b.Y;
  });
  for (size_t i = 0; i < mons.size(); ++i) mons[i].ID = int(i);
}

// Integer division rounds down: 144 DPI gives 150, 100 DPI gives 104.
int ScaleFromDPI(int dpi) { return dpi <= 0 ? 100 : dpi * 100 / 96; }

std::vector<Monitor> FromOutputs(const std::vector<OutputInfo>& outputs) {
  std::vector<Monitor> out;
  for (const auto& o : outputs) {
    if (!o.attached) continue;
    Monitor m;
    m.Name = o.name;
    m.GPU = o.gpu;
    m.Adapter = o.adapter;
    m.Output = o.output;
    m.X = o.left;
    m.Y = o.top;
    // The right and bottom edges are exclusive: 1920 to 4480 is 2560 wide.
    m.W = o.right - o.left;
    m.H = o.bottom - o.top;
    m.Scale = ScaleFromDPI(o.dpi);
    m.Primary = o.left == 0 && o.top == 0;
    out.push_back(m);
  }
  SortAndNumber(out);
  return out;
}

}  // namespace orvane::monitors
