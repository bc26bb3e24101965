// host/account_state.h: what the account link and the relay keep between calls (internal to the
// host module).
//
// One per Host, made on first use and destroyed with the Host, before the parts its tasks use:
// its destructor ends every task it owns (the confirmation wait, the relayed calls) and joins
// them. Its own fields are guarded by mu, which is a leaf: nothing is called while it is held.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/background.h"
#include "base/clock.h"
#include "base/context.h"
#include "host/host.h"
#include "host/service_client.h"
#include "host/service_wire.h"

namespace orvane::host {

struct Host::AccountLink {
  std::unique_ptr<ServiceClient> client = NewServiceClient();
  Clock* clock = &SystemClock();
  Context ctx;  // ends with the Host (and with AccountLoop's context): the wait, the calls

  std::mutex mu;
  std::condition_variable wake;
  bool sync_now = false;        // guarded by mu: AccountLoop runs a cycle at once
  bool refusal_logged = false;  // guarded by mu: the token's refusal was logged once
  Context wait_ctx;             // guarded by mu: the running confirmation wait's own
  std::jthread wait;            // the confirmation wait; replaced by the next sign-in

  // Relayed calls: each its own task, at most kMaxRelayedCalls at once; finished ones are
  // joined when the next one starts, and all of them when the relay loop ends.
  Background calls{kMaxRelayedCalls};

  ~AccountLink() {
    ctx.Cancel();
    // The tasks joined here use client: they go first.
    calls.JoinAll();
    std::jthread w;
    {
      std::lock_guard lock(mu);
      w = std::move(wait);
    }
  }
};

}  // namespace orvane::host
