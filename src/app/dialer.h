// app/dialer.h: the outgoing connections of the stream bridge, behind one interface so that the
// bridge's rules (texts, time limits, which certificate) are tested apart from the sockets.
//
// Calls block the calling thread until connected, failed, or ctx ended (cancelled or past its
// deadline). Safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "app/ws.h"
#include "base/context.h"
#include "base/error.h"

namespace orvane::app {

struct DialFailure {
  Error error;
  int status = 0;  // the HTTP status of a refused upgrade, else 0
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // wss://… to a host whose leaf certificate hashes (SHA-256, lower-case hex) to fingerprint;
  // the chain and the name are not checked. A failed pin fails with a text that contains
  // "certificate".
  virtual Result<std::shared_ptr<WS>> DialPinned(const Context& ctx, const std::string& url,
                                                 const std::string& fingerprint) = 0;
  // ws:// or wss:// (checked against the system's roots) with "Authorization: Bearer token".
  virtual tl::expected<std::shared_ptr<WS>, DialFailure> DialBearer(const Context& ctx,
                                                                    const std::string& url,
                                                                    const std::string& token) = 0;
  // GET url with "Authorization: Bearer token"; the body of a 200 answer.
  virtual Result<std::string> GetBearer(const Context& ctx, const std::string& url,
                                        const std::string& token) = 0;
};

}  // namespace orvane::app
