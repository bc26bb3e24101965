/*
 * Joins a viewer's socket to a host's socket and copies messages between them, with each side
 * blocking on its own thread. ServeCall registers a Call, announces it over the host's Link and
 * sleeps on the call's condition variable. ClaimAnswer reserves that call and ServeAnswer supplies
 * the host's socket, which wakes ServeCall; each side then pumps one direction. The maps and the
 * state of a call are guarded by mu_, while sockets are used outside it through shared pointers.
 */
#include "account/relay.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"

namespace orvane::account {

namespace {
constexpr auto kWriteLimit = std::chrono::seconds(10);

// Copies messages from one socket to the other until either fails, then closes both.
void Pump(const Context& ctx, WSConn& from, WSConn& to) {
  for (;;) {
    auto m = from.Read(ctx);
    if (!m) break;
    if (!to.Write(*m, kWriteLimit)) break;
  }
  // Closing both sockets makes the Read of the opposite direction fail too, so both threads finish
  // whichever side stops first.
  from.Close();
  to.Close();
}
}  // namespace

struct Hub::Link {
  std::shared_ptr<WSConn> ws;
  std::mutex write_mu;  // one call announcement at a time
};

struct Hub::Call {
  std::string id;
  std::string host_id;
  std::shared_ptr<WSConn> viewer;
  // Under the hub's lock:
  bool claimed = false;
  bool abandoned = false;  // the claim was dropped without an answer
  std::shared_ptr<WSConn> host;
  std::condition_variable cv;
};

// Holds the right to answer one call. If it goes away before a host socket is set, the destructor
// wakes the waiting viewer to give up. The destructor takes mu_, so the last reference must not be
// dropped with that lock held.
class Hub::Claim {
 public:
  Claim(Hub* h, std::shared_ptr<Call> c) : hub(h), call(std::move(c)) {}
  ~Claim() {
    std::lock_guard lock(hub->mu_);
    if (!call->host) {
      call->abandoned = true;
      call->cv.notify_all();
    }
  }
  Hub* hub;
  std::shared_ptr<Call> call;
};

Hub::Slot::~Slot() {
  // A moved-from slot has no hub, so the count is given back once.
  if (!hub_) return;
  std::lock_guard lock(hub_->mu_);
  if (--hub_->sockets_[account_] <= 0) hub_->sockets_.erase(account_);
}

std::optional<Hub::Slot> Hub::Take(int64_t account) {
  std::lock_guard lock(mu_);
  int& n = sockets_[account];
  // With a cap of 64, the 64th socket sees 63 and is admitted; the next sees 64 and is refused.
  if (n >= limits_.sockets_per_account) return std::nullopt;
  ++n;
  return Slot(this, account);
}

bool Hub::Linked(const std::string& host_id) {
  std::lock_guard lock(mu_);
  return links_.count(host_id) > 0;
}

void Hub::ServeLink(const Context& ctx, const std::string& host_id, std::shared_ptr<WSConn> ws) {
  ws->SetReadLimit(64 * 1024);
  auto link = std::make_shared<Link>();
  link->ws = ws;
  std::shared_ptr<Link> old;
  {
    std::lock_guard lock(mu_);
    auto& slot = links_[host_id];
    old = std::exchange(slot, link);
    ++links_served_[host_id];
  }
  if (old) old->ws->Close();
  // The host says nothing on its link; reading only tells when it ends.
  while (ws->Read(ctx)) {
  }
  ws->Close();
  std::lock_guard lock(mu_);
  auto it = links_.find(host_id);
  // A replaced link also gets here, after its successor has taken the entry; comparing pointers
  // keeps it from removing the new link.
  if (it != links_.end() && it->second == link) links_.erase(it);
}

void Hub::CloseLink(const std::string& host_id) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(host_id);
    if (it == links_.end()) return;
    link = it->second;
    links_.erase(it);
  }
  link->ws->Close();
}

void Hub::ServeCall(const Context& ctx, const std::string& host_id, const std::string& from,
                    const std::string& ip, std::shared_ptr<WSConn> ws) {
  ws->SetReadLimit(kMessageLimit);
  auto call = std::make_shared<Call>();
  call->id = randHex(16);
  call->host_id = host_id;
  call->viewer = ws;
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(host_id);
    if (it != links_.end()) {
      link = it->second;
      // Registered before the announcement goes out, since the host may answer before Write
      // returns here.
      calls_[call->id] = call;
    }
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    calls_.erase(call->id);
  };
  if (!link) {
    ws->Close();
    return;
  }
  OrderedJson msg = {{"t", "call"}, {"id", call->id}, {"from", from}, {"ip", ip}};
  bool sent;
  {
    // WSConn leaves serialising writes to its callers. The lock belongs to the link, so a slow
    // host holds up only its own callers.
    std::lock_guard lock(link->write_mu);
    sent = bool(link->ws->Write(
        WSConn::Message{msg.dump(-1, ' ', false, OrderedJson::error_handler_t::replace), true},
        kWriteLimit));
  }
  if (!sent) {
    forget();
    ws->Close();
    return;
  }

  std::shared_ptr<WSConn> host;
  {
    auto reg = ctx.OnCancel([&] {
      // Taking mu_ keeps the notification from falling between a waiter's test of its condition
      // and its sleep.
      std::lock_guard l(mu_);
      call->cv.notify_all();
    });
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + limits_.answer_within;
    // A claimed call waits on past the deadline: its answer is being set up.
    call->cv.wait_until(lock, deadline, [&] { return call->claimed || ctx.Done(); });
    // Returns at once for an unclaimed call. With a 15 s limit, a call claimed at 14.9 s can still
    // be joined at 15.3 s.
    call->cv.wait(lock,
                  [&] { return !call->claimed || call->host || call->abandoned || ctx.Done(); });
    host = call->host;
    // Erased under the lock that read host, so a later ClaimAnswer finds no call. A joined call
    // stays listed until ServeAnswer ends.
    if (!host) calls_.erase(call->id);
  }
  if (!host) {
    ws->Close();
    return;
  }
  Pump(ctx, *ws, *host);
}

Result<std::shared_ptr<Hub::Claim>> Hub::ClaimAnswer(const std::string& host_id,
                                                     const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(id);
  // A call meant for another host gives the same error as an unknown id, so the answer does not
  // reveal that it exists.
  if (it == calls_.end() || it->second->host_id != host_id) {
    return Fail("no such call", "not found");
  }
  auto call = it->second;
  if (call->claimed) return Fail("call already answered", "conflict");
  call->claimed = true;
  call->cv.notify_all();
  return std::make_shared<Claim>(this, call);
}

void Hub::ServeAnswer(const Context& ctx, std::shared_ptr<Claim> claim,
                      std::shared_ptr<WSConn> ws) {
  ws->SetReadLimit(kMessageLimit);
  auto call = claim->call;
  {
    std::lock_guard lock(mu_);
    call->host = ws;
    call->cv.notify_all();
  }
  // Has to follow the assignment of call->host, or the destructor would mark the call abandoned,
  // and has to run after mu_ is released.
  claim.reset();
  Pump(ctx, *ws, *call->viewer);
  std::lock_guard lock(mu_);
  calls_.erase(call->id);
}

int Hub::LinksServed(const std::string& host_id) {
  std::lock_guard lock(mu_);
  auto it = links_served_.find(host_id);
  // Uses find rather than operator[], so asking about an unknown host adds no entry.
  return it == links_served_.end() ? 0 : it->second;
}

size_t Hub::Calls() {
  std::lock_guard lock(mu_);
  return calls_.size();
}

}  // namespace orvane::account
