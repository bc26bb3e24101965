/*
 * Drops entries one interval old, then admits unknown addresses; refused events store nothing, so
 * repeating never prolongs the wait.
 */
#include "host/address_gate.h"

namespace orvane::host {

bool AddressGate::Allow(const std::string& addr) {
  std::lock_guard lock(mu_);
  Time t = Now ? Now() : orvane::Now();
  std::erase_if(last_, [&](const auto& e) { return e.second + interval_ <= t; });
  if (last_.contains(addr) || last_.size() >= kMaxAddresses) return false;
  last_.emplace(addr, t);
  return true;
}

}  // namespace orvane::host
