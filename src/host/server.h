// host/server.h: the HTTPS listener under the host's handler.
//
// ServeHTTPS listens on every interface (one dual-stack IPv6 socket taking IPv4 as well; IPv4
// only where the system has no IPv6), speaks TLS 1.2 or later with exactly the given
// certificate and offers only HTTP/1.1 by ALPN (the networking library has no HTTP/2).
//
// Connections are Asio coroutines on a small pool of I/O threads: a socket that is in its
// handshake, reading a request or idle between requests holds no thread of its own. Each
// handler call runs on a thread of its own (owned by the server and joined before ServeHTTPS
// returns), because handlers block: the /ws route keeps its call for the whole signalling
// conversation. Time limits: 10 seconds for the TLS handshake and for each request's header
// (which covers the idle time of a kept-alive connection before its next request), 20 seconds
// for a request's header and body together, 10 seconds to write a response. The peer address
// is screened (ServeOptions::refuse) at accept, to count the connection against the right
// share, and again as soon as a request's header is read: a refused request is answered before
// any of its body is read, and the connection is closed.
//
// Open connections are capped: in all, clamp(descriptor limit / 2, 64, 512); from one admitted
// address 32 (a browser opens up to six per site, and several devices may share a gateway's
// address; loopback, this PC itself, counts only against the total); from one refused address 4
// and from all refused addresses together 64 (they only ever hear the refusal). A connection
// over a cap is closed at once, before its handshake. So a flood from outside the admitted
// networks takes at most an eighth of the connections and no threads, and a viewer on an
// admitted network still gets in.
//
// The server's own failures (handshakes of viewers that do not trust the certificate,
// malformed requests, time limits, caps) close the connection without a word in the log.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "host/http.h"
#include "host/identity.h"

namespace orvane::host {

struct ServeOptions {
  int port = 0;  // 0: any free port
  HTTPHandler handler;
  // Whether requests from a peer address (as Request::peer gives it) are refused, and the
  // answer they get: called at accept and once each request's header is read, on an I/O thread
  // (quick and non-blocking). None: admitted, the request goes on to handler.
  std::function<std::optional<Response>(const std::string& peer)> refuse;
  std::function<void(int port)> listening;  // called once with the bound port
  // Called when ctx has ended and the listener is closed, before the open connections are
  // cancelled: the host ends its sessions here, so viewers hear why.
  std::function<void()> stopping;
};

// Serves until ctx ends (no error) or the listener cannot be set up (that error).
Result<> ServeHTTPS(const Context& ctx, const TLSIdentity& tls, const ServeOptions& opt);

}  // namespace orvane::host
