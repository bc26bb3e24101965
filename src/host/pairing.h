// host/pairing.h: pairing a new device with a six-digit code, one pairing at a time per host.
//
// A device that is not trusted asks to pair (Start); the host shows the code; the device's user
// types it (Check). A code lives 120 seconds and survives four wrong tries; the fifth ends the
// pairing. There is no timer: every call compares with the clock, so an expired pairing simply
// counts as none (it is booked as failed when the next call notices it, at its expiry time).
//
// Guessing is limited on two levels:
//  - Per device key and per address: every pairing that ends without the right code counts as
//    failed, whether codes were wrong, the code expired, the connection ended, the device asked
//    again or the owner cancelled it. After the n-th failed pairing in a row of a key (or an
//    address), that key's (address's) next Start waits min(5 * 2^(n-1), 300) seconds (5, 10, 20,
//    40, 80, 160, then 300) from the end of the failed pairing. A success clears the key's and
//    the address's count; a count an hour past its wait is forgotten. So a device that asks and
//    leaves cannot keep the one pairing slot (from its seventh failed pairing on it holds it at
//    most 120 s of every 420 s), and its failures never delay a device at another address.
//  - Host-wide, by codes checked: a budget of kPairBurst (25) codes that refills one code every
//    kPairRefill (12 s). A Start needs room for a full pairing (kPairTries codes) and every
//    checked code uses one. In any hour at most kPairBurst + 3600 s / 12 s = 25 + 300 = 325 codes
//    are checked, 300 an hour sustained. One address alone never empties it for others: its
//    delays let it check at most 25 codes in its first 75 s (refilled meanwhile: 6) and 5 codes
//    per 300 s after its ramp, a fifth of the refill.
// While a delay runs Start reports kPairWait and Wait tells how long.
//
// Every method takes the pairing's own lock for its whole body and calls nothing outside; safe
// from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
inline constexpr auto kPairFirstDelay = std::chrono::seconds(5);  // per key and per address
inline constexpr auto kPairMaxDelay = std::chrono::seconds(300);
inline constexpr auto kPairForget = std::chrono::hours(1);     // after the wait has passed
inline constexpr int kPairBurst = 25;                          // host-wide codes
inline constexpr auto kPairRefill = std::chrono::seconds(12);  // one code back per refill
inline constexpr size_t kPairMaxTracked = 4096;                // keys or addresses kept
inline constexpr size_t kPairRecent = 10;                      // failures shown to the owner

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

  // One pairing that ended without the right code.
  struct Failure {
    std::string key, name, from;
    int tries = 0;    // wrong codes entered
    std::string why;  // "wrong codes", "expired", "left", "asked again", "cancelled"
    Time at{};
  };
  struct Failures {
    int64_t count = 0;            // since the host started
    std::vector<Failure> recent;  // the last kPairRecent, newest first
  };

  // A new code for the device with this key, asking from address `from` (empty: unknown, only
  // the key and the host-wide limits apply). The same key asking again while its code runs ends
  // that pairing (a failed one) and gets a new code once its delay allows; another key gets
  // kPairBusy. While a delay runs: kPairWait, and Wait(key, from) tells how long.
  Result<std::string> Start(const std::string& key, const std::string& name,
                            const std::string& from = "");
  // Succeeds when code is the running code of this key (the pairing then ends).
  Result<> Check(const std::string& key, const std::string& code);
  Running Current();
  // Ends the running pairing if it belongs to key (a stale connection of another device never
  // cancels the pairing that runs now); it counts as failed.
  void Cancel(const std::string& key);
  // Ends whatever pairing runs (admin cancel, ending all sessions); it counts as failed.
  void Cancel();
  // How long Start for this key and address keeps answering kPairWait; zero when it would not.
  std::chrono::microseconds Wait(const std::string& key, const std::string& from = "");
  Failures Failed();

 private:
  struct Strikes {
    int failed = 0;  // failed pairings in a row
    Time until{};    // Start waits until then
  };
  using StrikeMap = std::map<std::string, Strikes, std::less<>>;

  Time now() const;
  bool runningLocked(Time now) const;
  // Books an expired pairing as failed (at its expiry time).
  void expireLocked(Time now);
  // Ends the running pairing, failed unless success.
  void endLocked(Time at, bool success, std::string_view why);
  void strikeLocked(StrikeMap& map, const std::string& id, Time at);
  std::chrono::microseconds waitLocked(Time now, const std::string& key, const std::string& from);
  // Takes one code from the host-wide budget.
  void spendLocked(Time now);

  std::mutex mu_;
  std::string code_;
  std::string key_;
  std::string name_;
  std::string from_;
  Time expires_{};
  int tries_ = 0;
  StrikeMap by_key_, by_from_;
  // The host-wide budget as the time at which it would be full again ("theoretical arrival
  // time"): each code moves it kPairRefill later; it never lies before now.
  std::optional<Time> budget_full_;
  int64_t failed_total_ = 0;
  std::deque<Failure> recent_;
};

// Six decimal digits with leading zeros.
std::string FormatCode(uint32_t n);

}  // namespace orvane::host
