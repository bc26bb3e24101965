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

int ScaleFromDPI(int dpi) { return dpi <= 0 ? 100 : dpi * 100 / 96; }

}  // namespace orvane::monitors
