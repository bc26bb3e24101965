// host/account_state.h: what the account link and the relay keep between calls (internal to the
// host module).
//
// One per Host, made on first use and destroyed with the Host, before the parts its tasks use:
// its destructor ends every task it owns (the confirmation wait, the relayed calls) and joins
// them. Its own fields are guarded by mu, which is a leaf: nothing is called while it is held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "host/host.h"
#include "host/service_client.h"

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
  struct CallTask {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::list<std::unique_ptr<CallTask>> calls;  // guarded by mu
  int running_calls = 0;                       // guarded by mu

  ~AccountLink() {
    ctx.Cancel();
    // The tasks joined here use client: they go first.
    std::list<std::unique_ptr<CallTask>> ending;
    std::jthread w;
    {
      std::lock_guard lock(mu);
      ending.swap(calls);
      w = std::move(wait);
    }
  }
};

}  // namespace orvane::host
