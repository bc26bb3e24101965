// app/ws.h: one WebSocket as the stream bridge uses it, whichever side opened it.
//
// The local server's accepted sockets implement it (local_server.cpp), and so do the dialled
// ones to a host or the relay. Read is called by one task at a time; Write by one task at a
// time; Close may be called from any task at any time, also while a Read or Write blocks, which
// then fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orvane::app {

class WS {
 public:
  virtual ~WS() = default;

  // Messages longer than limit bytes fail the read.
  virtual void SetReadLimit(size_t limit) = 0;
  // Blocks until the next message (text or binary, as text bytes). A closed or failed socket, a
  // message over the limit and ctx ending are errors.
  virtual Result<std::string> Read(const Context& ctx) = 0;
  // Writes one text message; a write not done within limit closes the socket and fails.
  virtual Result<> Write(std::string_view text, std::chrono::milliseconds limit) = 0;
  // A normal close (1000, empty reason), then the socket is dropped.
  virtual void CloseNormal() = 0;
  // Drops the connection without a closing handshake; idempotent.
  virtual void Close() = 0;
};

}  // namespace orvane::app
