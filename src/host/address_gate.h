// host/address_gate.h: lets one event per address through per interval, so that a caller from
// outside cannot fill the logs by repeating what it does (asking to pair and leaving).
//
// It remembers at most kMaxAddresses addresses seen within the interval; while that many are
// remembered, events from further addresses are held back as well, so a caller with endless
// addresses gets no more than kMaxAddresses lines per interval. Takes its own lock for each call
// and calls nothing outside; safe from any task.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/json.h"

namespace orvane::host {

class AddressGate {
 public:
  static constexpr size_t kMaxAddresses = 256;

  explicit AddressGate(std::chrono::microseconds interval) : interval_(interval) {}
  // Source of the current time; the system clock when none (tests).
  std::function<Time()> Now;

  // True for the first event from addr within the interval.
  bool Allow(const std::string& addr);

 private:
  const std::chrono::microseconds interval_;
  std::mutex mu_;
  std::map<std::string, Time, std::less<>> last_;  // when an event from it was let through
};

}  // namespace orvane::host
