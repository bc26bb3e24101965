// account/relay.h: pairs a viewer dialling a host (/api/connect) with the host's answer
// (/api/hosts/answer), through the host's link (/api/hosts/link).
//
// Each route's handler thread calls in and blocks for its socket's life: ServeLink reads the
// host's link until it ends; ServeCall announces the call down the link, waits for the answer
// and then copies the viewer's messages to the host; ServeAnswer copies the host's messages to
// the viewer. Messages pass unchanged both ways (text or binary, up to kMessageLimit each)
// until either side closes, which closes the other. A call already joined does not depend on
// the link: the link may drop or be replaced meanwhile.
//
// Safe from any thread. The hub's lock is never held while a socket is read, written or
// closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "account/http.h"
#include "base/error.h"

namespace orvane::account {

inline constexpr size_t kMessageLimit = 1 << 20;

struct RelayLimits {
  std::chrono::milliseconds answer_within{15000};  // a call not answered by then is closed
  int sockets_per_account = 64;                    // links, callers and answers together
};

class Hub {
 public:
  explicit Hub(RelayLimits limits = {}) : limits_(limits) {}

  // A relay socket of account, counted against its cap while the slot lives. Taken before the
  // upgrade, so that a refusal is an HTTP status.
  class Slot {
   public:
    Slot(Hub* hub, int64_t account) : hub_(hub), account_(account) {}
    Slot(Slot&& o) noexcept : hub_(std::exchange(o.hub_, nullptr)), account_(o.account_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    Hub* hub_;
    int64_t account_;
  };
  // None when the account holds its cap of sockets already.
  std::optional<Slot> Take(int64_t account);

  bool Linked(const std::string& host_id);
  // Serves the link of host_id until it ends; a link already there is closed and replaced.
  void ServeLink(const Context& ctx, const std::string& host_id, std::shared_ptr<WSConn> ws);
  // Closes the link of host_id (a revoked host).
  void CloseLink(const std::string& host_id);

  // Announces a call from (from, ip) to host_id and relays it once answered; ws is closed when
  // no answer comes in time or the link is gone.
  void ServeCall(const Context& ctx, const std::string& host_id, const std::string& from,
                 const std::string& ip, std::shared_ptr<WSConn> ws);

  // Reserves the answer of call id for host_id: kNotFound when there is no such call waiting
  // for that host (over, never made, or another host's), kConflict when it was answered.
  class Claim;
  Result<std::shared_ptr<Claim>> ClaimAnswer(const std::string& host_id, const std::string& id);
  // Joins ws to the claimed call and relays until either side closes. A claim dropped without
  // this (a failed upgrade) ends the call.
  void ServeAnswer(const Context& ctx, std::shared_ptr<Claim> claim, std::shared_ptr<WSConn> ws);

  // For tests: calls waiting or running; links host_id has had (each new one counts).
  size_t Calls();
  int LinksServed(const std::string& host_id);

 private:
  struct Call;
  struct Link;

  RelayLimits limits_;
  std::mutex mu_;
  std::map<int64_t, int> sockets_;                      // by account
  std::map<std::string, std::shared_ptr<Link>> links_;  // by host id
  std::map<std::string, std::shared_ptr<Call>> calls_;  // by call id
  std::map<std::string, int> links_served_;
};

}  // namespace orvane::account
