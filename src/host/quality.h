// host/quality.h: the `quality` messages of trusted viewers, coalesced.
//
// A viewer may send `quality` as often as it likes; each accepted one saves host.json and
// restarts the encoders of what that viewer watches, and an encoder restart leaves every viewer
// of that monitor without a picture until the next key frame. So changes are gathered here:
//  - the settings (and with them the save of host.json) are applied at most once per
//    kApplyEvery (1 s), the encoders restarted at most once per kRestartEvery (3 s);
//  - a change that comes while its slot is free is applied at once, on the caller's thread;
//    later ones are merged (the last value of each key wins, the monitors to restart add up)
//    and applied by the timer when the slot comes, so the last value always takes effect;
//  - the validation runs on arrival (check), so a refused value is dropped at once and never
//    displaces an accepted one that waits.
//
// Threads: Offer from any thread; the timer is one thread owned here, started with the object
// and joined by Stop or on destruction (what still waits is then applied, without a restart).
// apply and restart are called with no lock of this object held, never two at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "host/host_clock.h"

namespace orvane::host {

inline constexpr auto kApplyEvery = std::chrono::seconds(1);
inline constexpr auto kRestartEvery = std::chrono::seconds(3);

class QualityGate {
 public:
  struct Hooks {
    std::function<Result<>(const Json& change)> check;     // validation only, changes nothing
    std::function<Result<>(const Json& change)> apply;     // validates, changes and saves
    std::function<void(const std::vector<int>&)> restart;  // restarts these monitors' encoders
  };
  struct Counts {
    uint64_t offered = 0, refused = 0, applied = 0, restarts = 0;
  };

  QualityGate(Hooks hooks, Clock& clock = SystemClock());
  ~QualityGate();
  QualityGate(const QualityGate&) = delete;
  QualityGate& operator=(const QualityGate&) = delete;

  // One accepted-looking change and the monitor positions to restart once it is applied.
  // False when the validation refused it (nothing then changes).
  bool Offer(const Json& change, const std::vector<int>& positions);
  void Stop();
  Counts counts();
  // True once nothing waits and no apply or restart runs.
  bool Idle();

 private:
  using TimePoint = Clock::TimePoint;
  // With mu_ held: does what is due now, the calls out with mu_ released.
  void stepLocked(std::unique_lock<std::mutex>& lock);
  std::optional<TimePoint> nextDueLocked() const;
  void run(std::stop_token stop);

  const Hooks hooks_;
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Json> change_;       // waiting to be applied
  std::set<int> apply_positions_;    // to restart once change_ is applied
  std::set<int> restart_positions_;  // applied, waiting for the restart slot
  bool restart_due_ = false;
  bool busy_ = false;  // an apply or restart runs (on some thread)
  std::optional<TimePoint> last_apply_, last_restart_;
  Counts counts_;
  bool stopped_ = false;
  std::jthread thread_;  // last: starts after, and stops before, everything it uses
};

}  // namespace orvane::host
