// net/server.h: the one HTTP/1.1 and WebSocket server under the programs' own servers (the
// host's HTTPS server, the sign-in service, the application's local interface), free of the
// networking library so that only net/server_*.cpp compile it.
//
// Each program keeps its own routes, limits, TLS or plain choice and texts; this core owns what
// they share: the listener, the connection caps, the time limits of each read and write, the
// header and body limits, and the WebSocket that an upgrade hands over.
//
// Connections are Asio coroutines on a small pool of I/O threads: a socket in its handshake,
// reading a request or idle between requests holds no thread of its own. Each handler call runs
// on a worker thread owned by the server (idle ones kept up to ServerOptions::idle_workers for
// the next call, the rest joined), because handlers block: a WebSocket route keeps its call for
// the whole conversation. Serve joins every worker before it returns.
//
// The server's own failures (handshakes that fail, malformed requests, time limits, caps) close
// the connection without a word in any log.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/client.h"
#include "net/ws_conn.h"

namespace orvane::net {

// Error kinds of Server::Listen, so that each program words its own start-up failure.
inline constexpr std::string_view kServerTLS = "net.server-tls";          // certificate or key
inline constexpr std::string_view kServerAddress = "net.server-address";  // not an IP address
inline constexpr std::string_view kServerListen = "net.server-listen";    // open, bind, listen

// An accepted WebSocket. WSConn's contract holds (its Read takes text messages only); the
// message calls below take text and binary alike. Its I/O runs on the connection's strand and
// the calling task blocks on it.
class ServerWS : public WSConn {
 public:
  struct Message {
    std::string data;
    bool text = true;
  };
  // The next message, text or binary. A message over the read limit fails with the kind
  // kTooBig and drops the connection; ctx ending fails with "connection ended".
  virtual Result<Message> ReadMessage(const Context& ctx) = 0;
  virtual Result<> WriteMessage(const Message& m, std::chrono::milliseconds limit) = 0;
  // A normal close (1000, empty reason), waiting up to 2 seconds for the peer's answer; then
  // the socket is dropped.
  virtual void CloseNormal() = 0;
};

struct ServerRequest {
  std::string method;  // as sent
  std::string target;  // as sent
  unsigned version = 11;
  bool keep_alive = true;  // what the client asked for
  Headers headers;         // in order, repeated names kept
  std::string body;
  std::string peer;  // the peer's IP address as text (IP::String), empty when unknown
  int peer_port = 0;
  std::string local;  // this end's address and port
  int local_port = 0;
  bool refused = false;  // ServerOptions::refused said so at accept
  Context ctx;           // cancelled when the connection or the server ends
  // Answers a WebSocket upgrade with extra fields on the 101 answer and hands over the socket;
  // an error (and nothing written) when the request is not an upgrade or was upgraded already.
  std::function<Result<std::shared_ptr<ServerWS>>(const Headers& extra)> upgrade;
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
  bool upgraded = false;  // the connection became a WebSocket: nothing is written
};

using ServerHandler = std::function<ServerResponse(ServerRequest&)>;

// Whether a field's name or value holds a line break (or the name a colon or space): such a
// field would let whatever put it there write fields of its own, or a second response.
bool HeadersBroken(const Headers& headers);

struct ServerOptions {
  // An IP address to listen on; empty: every interface, one dual-stack IPv6 socket taking IPv4
  // as well (IPv4 only where the system has no IPv6). "::" takes IPv4 as well.
  std::string address;
  int port = 0;  // 0: any free port
  // HTTPS with these PEM texts when both are set (TLS 1.2 or later); plain HTTP otherwise.
  std::string cert_pem;
  std::string key_pem;
  bool alpn_http11 = false;  // offer HTTP/1.1 by ALPN (a client offering nothing else goes on)
  // With TLS: a connection whose first byte is no TLS handshake is taken for plain HTTP; its
  // header is read and given here (on an I/O thread; body, upgrade and ctx unset), the answer,
  // if any, written, and the connection closed. Unset: no such look at the first byte.
  std::function<std::optional<ServerResponse>(const ServerRequest&)> plain_on_tls;

  // Open connections. A peer whose address is unknown, or that refused says no to (at accept,
  // on the acceptor's strand: quick and non-blocking), counts as refused. Loopback counts only
  // against the total. A connection over a cap is closed at once, before its handshake.
  struct Caps {
    size_t total = 512;
    size_t per_admitted = 32;
    size_t per_refused = 4;
    size_t refused_total = 64;
    // The total no more than half the descriptor limit (at least 64): the other half stays
    // for what the program does besides serving.
    bool fit_descriptors = true;
  } caps;
  std::function<bool(const std::string& peer)> refused;
  // Called once a request's header is read (on an I/O thread; quick and non-blocking): an
  // answer is written before any of the body is read, and the connection closed.
  std::function<std::optional<ServerResponse>(const std::string& peer)> screen;

  uint32_t max_header_bytes = 64 * 1024;
  uint64_t max_body_bytes = 1 << 20;
  // For the TLS handshake and each request's header (which covers the idle time of a
  // kept-alive connection before its next request).
  std::chrono::milliseconds header_limit{10000};
  std::chrono::milliseconds body_limit{10000};  // for the body, beyond the header's limit
  std::chrono::milliseconds write_limit{10000};
  // A body over max_body_bytes: answered with this (the connection then closed), or the
  // connection closed without an answer when unset. drain: read and drop what the client still
  // sends for up to 2 seconds (4 MiB), so that closing does not reset the answer away.
  std::optional<ServerResponse> too_large;
  bool drain_too_large = false;
  bool head_without_body = false;  // a HEAD request's answer goes without its body

  unsigned io_threads = 0;         // 0: as many as processors, from 2 to 4
  size_t idle_workers = 0;         // handler threads kept waiting for the next call
  std::function<void()> stopping;  // ctx ended, the listener closed, connections still open

  // WebSockets: the upgrade's time limit, the first read limit, and, when idle_ping is set, a
  // socket being read that hears nothing for that long is pinged at half of it and closed at
  // its end (otherwise no idle limit and no pings of our own). close_shutdown: dropping the
  // socket shuts both directions down first.
  std::chrono::milliseconds ws_handshake_limit{10000};
  size_t ws_read_limit = 16 << 20;
  std::optional<std::chrono::milliseconds> ws_idle_ping;
  bool ws_close_shutdown = false;
};

class Server {
 public:
  // Sets up TLS and listens (errors of the kinds above, the cause's text as message).
  static Result<std::unique_ptr<Server>> Listen(ServerOptions opt);
  virtual ~Server() = default;
  virtual int Port() const = 0;
  // Serves until ctx ends, then closes the listener, calls stopping, closes every connection
  // and joins every handler thread. Call once.
  virtual void Serve(const Context& ctx, ServerHandler handler) = 0;
};

}  // namespace orvane::net
