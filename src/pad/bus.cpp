/*
 * Keeps the last report and plugged state of each slot under one mutex, and hands out copies.
 */
#include "pad/bus.h"

#include "base/format.h"

namespace orvane::pad {

Result<> Fake::Update(int slot, const Report& report) {
  if (slot < 1 || slot > 4) return Errorf("bad slot %d", slot);
  std::lock_guard lock(mu_);
  last_[slot] = report;
  plugged_[slot] = true;
  return {};
}

void Fake::Unplug(int slot) {
  std::lock_guard lock(mu_);
  // last_ keeps the report, so Last still shows it after an unplug.
  plugged_.erase(slot);
}

std::map<int, Report> Fake::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

std::map<int, bool> Fake::Plugged() const {
  std::lock_guard lock(mu_);
  return plugged_;
}

}  // namespace orvane::pad
