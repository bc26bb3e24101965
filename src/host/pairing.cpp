/*
 * Keeps a single pairing slot, its code and the penalties for failures under one mutex. An empty
 * code_ means the slot is free. Start, Check, both forms of Cancel, Wait and Failed first let
 * expireLocked book a pairing whose time has run out, and only then judge the state. Every end of
 * a pairing goes through endLocked, which clears or adds strikes and then empties the slot. Start
 * and Wait both take their delay from waitLocked, so the refusal and the reported time follow the
 * same limits.
 */
#include "host/pairing.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/format.h"

namespace orvane::host {
namespace {

constexpr char kBusyText[] = "another device is pairing right now, try again in a minute";
constexpr char kNoneText[] = "no pairing running for this device, start again";
constexpr char kWrongText[] = "wrong code";
constexpr char kTooManyText[] = "too many wrong codes, start again";

// How far ahead of now the host-wide budget may run and still leave a full pairing's codes.
constexpr auto kBudgetRoom = (kPairBurst - kPairTries) * std::chrono::microseconds(kPairRefill);

// A uniform number in 0..999999 by rejection sampling, so no code is likelier than another.
uint32_t SecureDraw() {
  constexpr uint32_t kRange = 1000000;
  // The largest multiple of kRange that fits: 4294967295 - 967295 = 4294000000. Values from there
  // up are drawn again, since they would favour the low codes.
  constexpr uint32_t kLimit = UINT32_MAX - UINT32_MAX % kRange;
  for (;;) {
    uint32_t v = 0;
    crypto::RandomBytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
    if (v < kLimit) return v % kRange;
  }
}

std::chrono::microseconds StrikeDelay(int failed) {
  // The clamp keeps the shift small however long the row of failures grows. The seventh gives 5 *
  // 64 = 320 s, which the cap below cuts to 300 s.
  auto delay = kPairFirstDelay * (int64_t(1) << std::clamp(failed - 1, 0, 8));
  return std::min<std::chrono::microseconds>(delay, kPairMaxDelay);
}

}  // namespace

std::string FormatCode(uint32_t n) { return Format("%06d", int(n % 1000000)); }

Time Pairing::now() const { return Now ? Now() : orvane::Now(); }

bool Pairing::runningLocked(Time now) const { return !code_.empty() && now <= expires_; }

void Pairing::expireLocked(Time now) {
  // Booked at expires_, not now, so the penalty runs from the real end: a first failure that
  // expired 10 s ago has already outlived its 5 s wait.
  if (!code_.empty() && !runningLocked(now)) endLocked(expires_, false, "expired");
}

void Pairing::strikeLocked(StrikeMap& map, const std::string& id, Time at) {
  if (id.empty()) return;
  // Counts an hour past their wait are forgotten; the rest are bounded by evicting the one whose
  // wait ends first, so a caller with endless addresses or keys cannot grow the map.
  std::erase_if(map, [&](const auto& e) { return e.second.until + kPairForget < at; });
  auto it = map.find(id);
  if (it == map.end()) {
    if (map.size() >= kPairMaxTracked) {
      map.erase(std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
        return a.second.until < b.second.until;
      }));
    }
    it = map.emplace(id, Strikes{}).first;
  }
  ++it->second.failed;
  it->second.until = at + StrikeDelay(it->second.failed);
}

void Pairing::endLocked(Time at, bool success, std::string_view why) {
  if (code_.empty()) return;
  if (success) {
    by_key_.erase(key_);
    if (!from_.empty()) by_from_.erase(from_);
  } else {
    strikeLocked(by_key_, key_, at);
    strikeLocked(by_from_, from_, at);
    ++failed_total_;
    recent_.push_front({key_, name_, from_, tries_, std::string(why), at});
    if (recent_.size() > kPairRecent) recent_.pop_back();
  }
  code_.clear();
  key_.clear();
  name_.clear();
  from_.clear();
  tries_ = 0;
}

void Pairing::spendLocked(Time now) {
  // A time already passed means a full budget, so counting starts from now and idle time never
  // saves up more than kPairBurst codes.
  Time base = budget_full_ && *budget_full_ > now ? *budget_full_ : now;
  budget_full_ = base + kPairRefill;
}

std::chrono::microseconds Pairing::waitLocked(Time now, const std::string& key,
                                              const std::string& from) {
  Time until = now;
  auto later = [&](const StrikeMap& map, const std::string& id) {
    if (id.empty()) return;
    if (auto it = map.find(id); it != map.end()) until = std::max(until, it->second.until);
  };
  later(by_key_, key);
  later(by_from_, from);
  // The room is (25 - 5) * 12 s = 240 s. With 21 codes just spent the budget is full in 252 s, so
  // Start waits 12 s, until five codes are free again.
  if (budget_full_) until = std::max(until, *budget_full_ - kBudgetRoom);
  return until - now;
}

Result<std::string> Pairing::Start(const std::string& key, const std::string& name,
                                   const std::string& from) {
  std::lock_guard lock(mu_);
  Time t = now();
  expireLocked(t);
  if (runningLocked(t) && key_ != key) return Fail(kBusyText, kPairBusy);
  endLocked(t, false, "asked again");  // the same device asking again: its old code ends
  // Must follow endLocked: a pairing just ended there has added its strike, so asking again early
  // meets that delay here instead of getting a fresh code.
  if (waitLocked(t, key, from) > std::chrono::microseconds(0)) {
    return Fail("pairing paused after failed attempts", kPairWait);
  }
  uint32_t n = Draw ? Draw() : SecureDraw();
  code_ = FormatCode(n);
  key_ = key;
  name_ = name;
  from_ = from;
  expires_ = t + kPairLifetime;
  tries_ = 0;
  return code_;
}

Result<> Pairing::Check(const std::string& key, const std::string& code) {
  std::lock_guard lock(mu_);
  Time t = now();
  expireLocked(t);
  if (code_.empty() || key_ != key) return Fail(kNoneText, kPairNone);
  // Spent before the comparison, so right and wrong codes both use the budget; a call without a
  // matching pairing returned above and costs nothing.
  spendLocked(t);
  if (code == code_) {
    endLocked(t, true, "");
    return {};
  }
  ++tries_;
  if (tries_ < kPairTries) return Fail(kWrongText, kPairWrong);
  endLocked(t, false, "wrong codes");
  return Fail(kTooManyText, kPairTooMany);
}

Pairing::Running Pairing::Current() {
  std::lock_guard lock(mu_);
  Time t = now();
  // Only reads: an expired pairing shows as none here, and a later call books it.
  if (!runningLocked(t)) return {};
  return {code_, name_, expires_ - t};
}

void Pairing::Cancel(const std::string& key) {
  std::lock_guard lock(mu_);
  Time t = now();
  expireLocked(t);
  if (!code_.empty() && key_ == key) endLocked(t, false, "left");
}

void Pairing::Cancel() {
  std::lock_guard lock(mu_);
  Time t = now();
  expireLocked(t);
  endLocked(t, false, "cancelled");
}

std::chrono::microseconds Pairing::Wait(const std::string& key, const std::string& from) {
  std::lock_guard lock(mu_);
  Time t = now();
  expireLocked(t);
  return std::max(waitLocked(t, key, from), std::chrono::microseconds(0));
}

Pairing::Failures Pairing::Failed() {
  std::lock_guard lock(mu_);
  expireLocked(now());
  return {failed_total_, std::vector<Failure>(recent_.begin(), recent_.end())};
}

}  // namespace orvane::host
