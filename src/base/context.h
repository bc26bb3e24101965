// base/context.h: cancellation passed down by reference.
//
// A Context is cancelled once, by Cancel() or by its parent; it is also done once its deadline
// passes. Waiters block in Wait/WaitFor (which also return at the deadline); OnCancel callbacks
// run once on the thread that cancels (or at once when already cancelled) and not at a deadline:
// code with a deadline of its own arms its own timer. Copies share one state. Safe from any
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orvane {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A fresh context that only Cancel() ends.
  Context();
  // A child: cancelled with its parent, or on its own.
  static Context WithCancel(const Context& parent);
  // A child that is also cancelled once the deadline passes.
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  void Cancel() const;
  bool Done() const;
  // Blocks until cancelled.
  void Wait() const;
  // Blocks until cancelled or the time passed; true when cancelled.
  bool WaitFor(Clock::duration d) const;
  std::optional<Clock::time_point> Deadline() const;

  // Registers fn to run once at cancellation; the returned handle unregisters when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) = default;
    Registration& operator=(Registration&&) = default;
    ~Registration();

   private:
    friend class Context;
    struct Impl;
    std::shared_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace orvane
