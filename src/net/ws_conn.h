// net/ws_conn.h: one WebSocket as the signalling code uses it.
//
// The servers' accepted sockets implement it (net/server.h), and so do the sockets the
// programs dial (net/client.h), so that the host runs its one signalling conversation over
// either.
//
// Read is called by one task at a time (the connection's own); Write callers serialise
// themselves (Session::send holds the session's send lock); Close may be called from any task
// at any time, also while a Read or Write blocks, which then fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orvane::net {

class WSConn {
 public:
  virtual ~WSConn() = default;

  // Messages longer than limit bytes fail the read.
  virtual void SetReadLimit(size_t limit) = 0;
  // Blocks until the next text message. A binary message, a closed or failed socket, a message
  // over the limit, and ctx ending (cancelled or past its deadline) are errors; the last one
  // closes the socket, because a read cut short leaves it unusable.
  virtual Result<std::string> Read(const Context& ctx) = 0;
  // Writes one text message; a write not done within limit closes the socket and fails.
  virtual Result<> Write(std::string_view text, std::chrono::milliseconds limit) = 0;
  // Drops the connection without a closing handshake; idempotent.
  virtual void Close() = 0;
};

}  // namespace orvane::net
