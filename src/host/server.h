// host/server.h: the HTTPS listener under the host's handler.
//
// ServeHTTPS listens on every interface (one dual-stack IPv6 socket taking IPv4 as well; IPv4
// only where the system has no IPv6), speaks TLS 1.2 or later with exactly the given
// certificate and offers only HTTP/1.1 by ALPN (the networking library has no HTTP/2). Each
// accepted connection gets its own thread, owned by the server and joined before ServeHTTPS
// returns; that thread completes the handshake and reads requests with a 10-second limit for
// the handshake and each request's header, and runs the handler. Socket I/O itself runs on a
// small pool of I/O threads. The server's own failures (handshakes of viewers that do not trust
// the certificate, malformed requests) close the connection without a word in the log.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "host/http.h"
#include "host/identity.h"

namespace orvane::host {

struct ServeOptions {
  int port = 0;  // 0: any free port
  HTTPHandler handler;
  std::function<void(int port)> listening;  // called once with the bound port
  // Called when ctx has ended and the listener is closed, before the open connections are
  // cancelled: the host ends its sessions here, so viewers hear why.
  std::function<void()> stopping;
};

// Serves until ctx ends (no error) or the listener cannot be set up (that error).
Result<> ServeHTTPS(const Context& ctx, const TLSIdentity& tls, const ServeOptions& opt);

}  // namespace orvane::host
