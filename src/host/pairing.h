// host/pairing.h: pairing a new device with a six-digit code, one pairing at a time per host.
//
// A device that is not trusted asks to pair (Start); the host shows the code; the device's user
// types it (Check). A code lives 120 seconds and survives four wrong tries; the fifth ends the
// pairing. There is no timer: every call compares with the clock, so an expired pairing simply
// counts as none.
//
// Guessing is limited host-wide as well: a pairing that ends without success after at least one
// wrong code counts as failed, and after n failed pairings in a row the next Start waits
// min(2^(n-1), 60) seconds (Start reports kWait with the time left). A successful pairing resets
// the count. Without this a device could guess for ever, four codes per fresh pairing.
//
// Every method takes the pairing's own lock for its whole body and calls nothing outside; safe
// from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace orvane::host {

// Failure kinds of Start and Check (Error::kind); callers decide by these, never by texts.
inline constexpr std::string_view kPairBusy = "pair busy";         // another device is pairing
inline constexpr std::string_view kPairWait = "pair wait";         // too soon after failures
inline constexpr std::string_view kPairNone = "pair none";         // no pairing for this device
inline constexpr std::string_view kPairWrong = "pair wrong";       // wrong code, may try again
inline constexpr std::string_view kPairTooMany = "pair too many";  // fifth wrong code: ended

inline constexpr auto kPairLifetime = std::chrono::seconds(120);
inline constexpr int kPairTries = 5;
inline constexpr auto kPairMaxDelay = std::chrono::seconds(60);

class Pairing {
 public:
  // Source of the current time; the system clock when none (tests set a fake clock).
  std::function<Time()> Now;
  // Source of the code number in 0..999999; the secure random source when none (tests).
  std::function<uint32_t()> Draw;

  struct Running {
    std::string code;  // empty when none runs
    std::string name;
    std::chrono::microseconds left{0};
  };

  // A new code for the device with this key. The same key asking again while its code runs
  // gets a new code; another key gets kPairBusy. While the failure delay runs: kPairWait, and
  // Wait() tells how long.
  Result<std::string> Start(const std::string& key, const std::string& name);
  // Succeeds when code is the running code of this key (the pairing then ends).
  Result<> Check(const std::string& key, const std::string& code);
  Running Current();
  // Ends the running pairing if it belongs to key (a stale connection of another device never
  // cancels the pairing that runs now).
  void Cancel(const std::string& key);
  // Ends whatever pairing runs (admin cancel, ending all sessions).
  void Cancel();
  // How long Start keeps answering kPairWait; zero when it would not.
  std::chrono::microseconds Wait();

 private:
  Time now() const;
  bool runningLocked(Time now) const;
  // Ends the running pairing; a pairing with wrong tries counts as failed.
  void endLocked(Time now, bool success);

  std::mutex mu_;
  std::string code_;
  std::string key_;
  std::string name_;
  Time expires_{};
  int tries_ = 0;
  int failed_ = 0;                  // failed pairings since the last success
  std::optional<Time> next_start_;  // Start waits until then
};

// Six decimal digits with leading zeros.
std::string FormatCode(uint32_t n);

}  // namespace orvane::host
