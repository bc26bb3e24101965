/*
 * Keeps one shared state per context: a cancelled flag, an optional deadline and a list of
 * callbacks, all under one mutex. Cancel sets the flag, wakes the waiters and runs the callbacks.
 * A child is linked to its parent by an ordinary callback, while a deadline is copied down at
 * creation and compared with the clock when asked.
 */
#include "base/context.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

namespace orvane {

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::list<std::pair<uint64_t, std::function<void()>>> callbacks;
  // A child registers with its parent; the registration lives as long as the child's state.
  Context::Registration parent_link;

  void Cancel() {
    std::list<std::pair<uint64_t, std::function<void()>>> run;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      // Taking the list under the lock makes each callback run at most once. They run after the
      // lock is released, so a callback may use this context without deadlocking.
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
  }

  bool Expired() {
    // With mu held.
    if (!cancelled && deadline && Clock::now() >= *deadline) return true;
    return false;
  }
};

struct Context::Registration::Impl {
  // Weak, so a handle that is kept does not keep the context's state alive.
  std::weak_ptr<Context::State> state;
  uint64_t id = 0;
};

Context::Registration::~Registration() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    std::lock_guard lock(s->mu);
    // Finds nothing once Cancel has taken the list; it does not wait for callbacks already under
    // way.
    s->callbacks.remove_if([&](const auto& p) { return p.first == impl_->id; });
  }
}

Context::Context() : s_(std::make_shared<State>()) {}

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  {
    std::lock_guard lock(parent.s_->mu);
    s->deadline = parent.s_->deadline;
  }
  std::weak_ptr<State> weak = s;
  // The parent's list holds the child weakly, so a dropped child can go before its parent. If the
  // parent is already cancelled, the callback runs at once and the child starts out cancelled.
  s->parent_link = parent.OnCancel([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  return Context(std::move(s));
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  Context child = WithCancel(parent);
  auto at = Clock::now() + timeout;
  {
    std::lock_guard lock(child.s_->mu);
    // A child can only shorten the deadline: with 3 s left on the parent and a timeout of 5 s, it
    // keeps the 3 s.
    if (!child.s_->deadline || at < *child.s_->deadline) child.s_->deadline = at;
  }
  return child;
}

void Context::Cancel() const { s_->Cancel(); }

bool Context::Done() const {
  std::lock_guard lock(s_->mu);
  return s_->cancelled || s_->Expired();
}

void Context::Wait() const {
  std::unique_lock lock(s_->mu);
  if (s_->deadline) {
    s_->cv.wait_until(lock, *s_->deadline, [&] { return s_->cancelled; });
  } else {
    s_->cv.wait(lock, [&] { return s_->cancelled; });
  }
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lock(s_->mu);
  auto until = Clock::now() + d;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  s_->cv.wait_until(lock, until, [&] { return s_->cancelled; });
  // True for a passed deadline too: with d of 5 s and a deadline 2 s away, this returns true after
  // 2 s.
  return s_->cancelled || s_->Expired();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cancelled) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace_back(id, std::move(fn));
      reg.impl_ = std::make_shared<Registration::Impl>();
      reg.impl_->state = s_;
      reg.impl_->id = id;
      return reg;
    }
  }
  // Already cancelled: fn runs on the caller's thread, outside the lock, and the returned handle
  // is empty.
  fn();
  return reg;
}

}  // namespace orvane
