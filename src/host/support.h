// host/support.h: the remote-support hub, where a person's support program waits until the
// owner picks it, and the owner's proof for the routes that list and take those people.
//
// A Caller is one support program connected to /support/hub. Its handler (the request's thread)
// owns it; a reader thread fills its queue of incoming messages and a ping thread marks when a
// ping is due, both posting under the caller's own lock. The viewer's handler (/support/connect)
// hands a ViewerConn over with Attach and then waits for its done signal. The SupportHub's lock
// guards only the map of waiting callers and is never held while a message is sent; a caller's
// lock is taken after the hub's, never the other way round, and never across a socket call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "host/ws_conn.h"

namespace orvane::host {

inline constexpr size_t kSupportMaxMessage = 65537;
inline constexpr size_t kSupportQueue = 64;
inline constexpr auto kSupportPing = std::chrono::seconds(20);
inline constexpr auto kSupportViewerLimit = std::chrono::hours(12);

// The viewer's side of a support session: its socket and the signal the hub gives when the
// session is over (the Context is cancelled then).
struct ViewerConn {
  std::shared_ptr<WSConn> ws;
  Context done;
};

class Caller {
 public:
  Caller(std::string id, std::string name, Time since, std::shared_ptr<WSConn> socket)
      : ID(std::move(id)), Name(std::move(name)), Since(since), ws(std::move(socket)) {}

  const std::string ID;
  const std::string Name;
  const Time Since;
  const std::shared_ptr<WSConn> ws;

  // The reader's side: queues a message, waiting while kSupportQueue wait; false when ctx
  // ended or the queue was closed first.
  bool Push(const Context& ctx, std::string message);
  // No more messages will come.
  void CloseIn();
  // The next queued message; none when the queue is closed and empty or ctx ended.
  std::optional<std::string> Take(const Context& ctx);

  // Hands a viewer over. When the caller has already ended (or holds a viewer already), the
  // viewer's socket is closed and its done signal given at once, and the answer is false: a
  // viewer never waits for a handler that will not come back to it.
  bool Attach(ViewerConn v);
  // A ping is due (the ping thread's side).
  void PingDue();

  // What the waiting loop acts on, the first of which wins: a viewer, the queue closed, a ping
  // due, a message to drop.
  enum class Event { kAttached, kClosed, kPing, kMessage, kCancelled };
  Event Wait(const Context& ctx);
  // The attached viewer, once Wait said kAttached.
  ViewerConn Viewer();
  // The handler is done with this caller: an attached viewer is released (see Attach).
  void End();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> in_;
  bool in_closed_ = false;
  int pings_ = 0;
  std::optional<ViewerConn> viewer_;
  bool ended_ = false;
};

// The waiting callers by ID.
class SupportHub {
 public:
  void Add(const std::shared_ptr<Caller>& c);
  void Remove(const std::shared_ptr<Caller>& c);
  // Whether that caller waits, and takes it out: no second viewer can have it then.
  bool Has(const std::string& id);
  std::shared_ptr<Caller> Take(const std::string& id);
  // `id`, `name`, `since` of each waiting caller, by name in byte order.
  Json List();

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Caller>> callers_;
};

// The challenges the host hands owners' devices for /api/support: a device proves its key by
// signing one (the signalling's signed text) within its lifetime. A challenge may be answered
// more than once while it lives, so that a page that polls signs once a minute, not per poll.
// At most kKept live at a time; the oldest goes first. Safe from any thread.
class OwnerChallenges {
 public:
  static constexpr size_t kKept = 256;
  static constexpr auto kLife = std::chrono::minutes(2);
  explicit OwnerChallenges(Clock& clock = SystemClock()) : clock_(clock) {}
  std::string Issue();
  bool Live(const std::string& nonce);

 private:
  Clock& clock_;
  std::mutex mu_;
  std::deque<std::pair<std::string, Clock::TimePoint>> nonces_;
};

}  // namespace orvane::host
