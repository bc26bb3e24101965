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

// A uniform number in 0..999999 by rejection sampling, so no code is likelier than another.
uint32_t SecureDraw() {
  constexpr uint32_t kRange = 1000000;
  constexpr uint32_t kLimit = UINT32_MAX - UINT32_MAX % kRange;
  for (;;) {
    uint32_t v = 0;
    crypto::RandomBytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
    if (v < kLimit) return v % kRange;
  }
}

}  // namespace

std::string FormatCode(uint32_t n) { return Format("%06d", int(n % 1000000)); }

Time Pairing::now() const { return Now ? Now() : orvane::Now(); }

bool Pairing::runningLocked(Time now) const { return !code_.empty() && now <= expires_; }

void Pairing::endLocked(Time now, bool success) {
  if (code_.empty()) return;
  if (success) {
    failed_ = 0;
    next_start_.reset();
  } else if (tries_ > 0) {
    ++failed_;
    auto delay = std::chrono::seconds(int64_t(1) << std::min(failed_ - 1, 6));
    next_start_ = now + std::min<std::chrono::microseconds>(delay, kPairMaxDelay);
  }
  code_.clear();
  key_.clear();
  name_.clear();
  tries_ = 0;
}

Result<std::string> Pairing::Start(const std::string& key, const std::string& name) {
  std::lock_guard lock(mu_);
  Time t = now();
  if (!code_.empty() && !runningLocked(t)) endLocked(t, false);  // expired
  if (runningLocked(t) && key_ != key) return Fail(kBusyText, kPairBusy);
  endLocked(t, false);  // the same device asking again: its old code ends
  if (next_start_ && t < *next_start_) {
    return Fail("pairing paused after failed attempts", kPairWait);
  }
  uint32_t n = Draw ? Draw() : SecureDraw();
  code_ = FormatCode(n);
  key_ = key;
  name_ = name;
  expires_ = t + kPairLifetime;
  tries_ = 0;
  return code_;
}

Result<> Pairing::Check(const std::string& key, const std::string& code) {
  std::lock_guard lock(mu_);
  Time t = now();
  if (!code_.empty() && !runningLocked(t)) endLocked(t, false);
  if (code_.empty() || key_ != key) return Fail(kNoneText, kPairNone);
  if (code == code_) {
    endLocked(t, true);
    return {};
  }
  ++tries_;
  if (tries_ < kPairTries) return Fail(kWrongText, kPairWrong);
  endLocked(t, false);
  return Fail(kTooManyText, kPairTooMany);
}

Pairing::Running Pairing::Current() {
  std::lock_guard lock(mu_);
  Time t = now();
  if (!runningLocked(t)) return {};
  return {code_, name_, expires_ - t};
}

void Pairing::Cancel(const std::string& key) {
  std::lock_guard lock(mu_);
  if (!code_.empty() && key_ == key) endLocked(now(), false);
}

void Pairing::Cancel() {
  std::lock_guard lock(mu_);
  endLocked(now(), false);
}

std::chrono::microseconds Pairing::Wait() {
  std::lock_guard lock(mu_);
  Time t = now();
  if (!next_start_ || t >= *next_start_) return std::chrono::microseconds(0);
  return *next_start_ - t;
}

}  // namespace orvane::host
