// The remote-support hub's pieces: a caller's queues, the map of waiting callers and the
// owners' challenges. The routes that use them are in support_routes.cpp.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "host/support.h"

namespace orvane::host {

bool Caller::Push(const Context& ctx, std::string message) {
  // The callback takes mu_ so that a cancellation cannot slip between the waiter's check and its
  // sleep. It is registered before this function locks mu_ and, being declared first, dropped
  // after the unlock.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return in_.size() < kSupportQueue || in_closed_ || ctx.Done(); });
  if (in_closed_ || ctx.Done()) return false;
  in_.push_back(std::move(message));
  // Pushers, takers and Wait share one condition variable with different conditions, so waking a
  // single thread could pick one that cannot proceed.
  cv_.notify_all();
  return true;
}

void Caller::CloseIn() {
  std::lock_guard lock(mu_);
  in_closed_ = true;
  cv_.notify_all();
}

std::optional<std::string> Caller::Take(const Context& ctx) {
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !in_.empty() || in_closed_ || ctx.Done(); });
  // A closed queue is still drained: with two messages left, two calls return them and the third
  // returns none. A cancelled ctx ends it at once, whatever is queued.
  if (ctx.Done() || in_.empty()) return std::nullopt;
  std::string m = std::move(in_.front());
  in_.pop_front();
  cv_.notify_all();
  return m;
}

bool Caller::Attach(ViewerConn v) {
  {
    std::lock_guard lock(mu_);
    // Tested under the lock End uses to set ended_ and read viewer_: a viewer is either stored in
    // time for End to release it, or refused here.
    if (!ended_ && !viewer_) {
      viewer_ = v;
      cv_.notify_all();
      return true;
    }
  }
  v.ws->Close();
  v.done.Cancel();
  return false;
}

void Caller::PingDue() {
  std::lock_guard lock(mu_);
  ++pings_;
  cv_.notify_all();
}

Caller::Event Caller::Wait(const Context& ctx) {
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return viewer_ || in_closed_ || pings_ > 0 || !in_.empty() || ctx.Done(); });
  if (ctx.Done()) return Event::kCancelled;
  if (viewer_) {
    // Whatever the program said so far was said before anybody listened: it goes nowhere.
    in_.clear();
    // Emptying the queue makes room for a Push blocked on a full one.
    cv_.notify_all();
    return Event::kAttached;
  }
  // Unlike Take, this reports the close even while messages are still queued.
  if (in_closed_) return Event::kClosed;
  if (pings_ > 0) {
    pings_ = 0;  // pings missed while busy are one ping
    return Event::kPing;
  }
  // The queue cannot be empty here: every other reason for the wait to end has returned above.
  in_.pop_front();  // what the program says before anybody listens goes nowhere
  cv_.notify_all();
  return Event::kMessage;
}

ViewerConn Caller::Viewer() {
  std::lock_guard lock(mu_);
  return viewer_.value_or(ViewerConn{});
}

void Caller::End() {
  std::optional<ViewerConn> v;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    // Also makes a Push that is waiting for room give up.
    in_closed_ = true;
    v = viewer_;
    cv_.notify_all();
  }
  if (v) {
    v->ws->Close();
    v->done.Cancel();
  }
}

void SupportHub::Add(const std::shared_ptr<Caller>& c) {
  std::lock_guard lock(mu_);
  callers_[c->ID] = c;
}

void SupportHub::Remove(const std::shared_ptr<Caller>& c) {
  std::lock_guard lock(mu_);
  auto it = callers_.find(c->ID);
  // Compares the caller itself, not just its ID, so a late Remove leaves alone a newer caller
  // added under the same ID.
  if (it != callers_.end() && it->second == c) callers_.erase(it);
}

bool SupportHub::Has(const std::string& id) {
  std::lock_guard lock(mu_);
  return callers_.contains(id);
}

// Finds and erases under one lock, so of two viewers asking for the same ID one gets the caller
// and the other null.
std::shared_ptr<Caller> SupportHub::Take(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = callers_.find(id);
  if (it == callers_.end()) return nullptr;
  auto c = it->second;
  callers_.erase(it);
  return c;
}

Json SupportHub::List() {
  std::vector<std::shared_ptr<Caller>> list;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : callers_) list.push_back(c);
  }
  // The list arrives in ID order from the map and the sort is stable, so callers with equal names
  // stay ordered by ID.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a->Name < b->Name; });
  Json out = Json::array();
  for (const auto& c : list)
    out.push_back({{"id", c->ID}, {"name", c->Name}, {"since", FormatTime(c->Since)}});
  return out;
}

std::string OwnerChallenges::Issue() {
  std::string nonce = randHex(16);
  std::lock_guard lock(mu_);
  // New entries go to the back, so the front is the oldest: the 257th pushes out the first.
  nonces_.emplace_back(nonce, clock_.Now() + kLife);
  while (nonces_.size() > kKept) nonces_.pop_front();
  return nonce;
}

bool OwnerChallenges::Live(const std::string& nonce) {
  if (nonce.empty()) return false;
  auto now = clock_.Now();
  std::lock_guard lock(mu_);
  // A challenge is already dead at the exact instant its two minutes are up.
  std::erase_if(nonces_, [&](const auto& n) { return n.second <= now; });
  return std::any_of(nonces_.begin(), nonces_.end(),
                     [&](const auto& n) { return n.first == nonce; });
}

}  // namespace orvane::host
