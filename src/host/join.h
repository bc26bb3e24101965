// host/join.h: one guest's pending join request and the owner's decision on it.
//
// Made by the guest's connection task (guestJoin), listed in the SessionRegistry under the
// host lock while it waits, decided from an admin request task. The decision slot holds
// exactly one decision: the first offer is kept, later ones are dropped, and an offer never
// waits. Threads: any; the slot has a lock of its own, taken after the host lock or alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"

namespace orvane::host {

struct JoinDecision {
  bool ok = false;   // approved
  bool kbm = false;  // keyboard and mouse allowed
  int pad = 0;       // gamepad slot, 0 = none
};

class Join {
 public:
  std::string ID;
  std::string Name;
  std::string Email;
  std::string IP;
  Time Created{};

  // Puts d into the slot unless it already holds a decision; true when d was taken.
  bool offer(const JoinDecision& d);
  // Waits for the decision, at most limit and not past ctx (cancelled or its deadline); none
  // when no decision came.
  std::optional<JoinDecision> wait(const Context& ctx, std::chrono::steady_clock::duration limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<JoinDecision> decided_;
};

}  // namespace orvane::host
