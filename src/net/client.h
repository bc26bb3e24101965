// net/client.h: the programs' outgoing HTTP(S) requests and WebSocket dials.
//
// Every call blocks its caller and is bounded twice: by its own time limit, which covers the
// whole of it (name lookup, connect, TLS handshake, request and answer, or the WebSocket
// upgrade), and by the caller's Context, whose cancellation or deadline ends it at once with
// the sockets closed. A request runs its I/O on the calling thread; a dialled WebSocket owns one
// I/O thread of its own, which its destructor joins. Safe to call from any thread; nothing is
// shared between calls (every request opens a connection of its own and closes it).
//
// A name lookup itself cannot be cut short (the system's resolver blocks): a limit or a
// cancellation fails the call at once, but the call returns only once the resolver does.
// Addresses that are IP literals are never looked up.
//
// TLS is checked in one of two ways (TLSOptions): by default the system's trust store verifies
// the chain and the host name (sent as SNI when it is a name); with a pin, only the SHA-256 of
// the leaf certificate's DER counts, and neither chain nor name is checked.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/ws_conn.h"

namespace orvane::net {

// Error kinds, for callers that act on the cause rather than show it.
inline constexpr std::string_view kTimeout = "net.timeout";          // the call's limit passed
inline constexpr std::string_view kCancelled = "net.cancelled";      // the Context ended
inline constexpr std::string_view kCertificate = "net.certificate";  // chain, name or pin
inline constexpr std::string_view kTooBig = "net.too-big";           // an answer over its cap
// A WebSocket upgrade refused with an HTTP status: the kind is "net.status-" and the number,
// so that a caller asks e.Is(StatusKind(404)).
std::string StatusKind(int status);

// Header fields in order, names compared without regard to case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  // The first value of name, if any.
  std::optional<std::string> Get(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct TLSOptions {
  // Unset: the system's trust store and the host name decide. Set: the leaf certificate's
  // SHA-256 fingerprint in hexadecimal (white space around it and capitals allowed); a
  // certificate that does not hash to it fails with "certificate does not match this computer",
  // and so does every certificate when the pin is empty.
  std::optional<std::string> pin;
};

struct Request {
  std::string method = "GET";
  std::string url;  // http or https (net/url.h)
  // Sent as given; Host, User-Agent and Content-Length are added when absent.
  Headers headers;
  std::string body;
  std::chrono::milliseconds limit = std::chrono::seconds(10);  // the whole exchange
  // An answer body longer than this fails the request (kTooBig); it is never cut short.
  size_t max_body = 1 << 20;
  TLSOptions tls;
};

struct Response {
  int status = 0;
  std::string reason;  // as the server sent it
  Headers headers;
  std::string body;
  // "404 Not Found": the code and the server's reason, or the standard one when it sent none.
  std::string StatusText() const;
};

// One HTTP/1.1 exchange. Any answer with a status is a Response, whatever the status; the
// errors are the ones of getting it: "connect to host:port: ...", "host:port did not answer in
// 10s" (kTimeout), "request cancelled" (kCancelled), "tls handshake with host:port: ..." and
// "certificate does not match this computer" (kCertificate), "answer from host:port is over N
// bytes" (kTooBig).
Result<Response> Do(const Context& ctx, const Request& req);

struct DialOptions {
  std::string url;  // ws or wss (net/url.h)
  // Sent with the upgrade request (Authorization, Origin, ...); Host is added when absent.
  Headers headers;
  std::chrono::milliseconds limit = std::chrono::seconds(15);  // connect, TLS and upgrade
  TLSOptions tls;
  size_t read_limit = 1 << 20;  // the first SetReadLimit
};

// A WebSocket the program dialled: WSConn's contract (net/ws_conn.h) holds. Its I/O runs on the
// connection's own thread; Read and Write block their callers on it, so one thread may write
// while another reads. Messages are text; Read fails on a binary one or one over the read limit
// (which also drops the connection). Close drops the connection without a closing handshake
// and fails a Read or Write that blocks; the destructor closes and joins the I/O thread, so the
// last owner must not be inside a call on it.
class DialedWS : public WSConn {
 public:
  // Writes one text message, failing it when ctx ends first (which drops the connection).
  virtual Result<> Write(const Context& ctx, std::string_view text) = 0;
  using WSConn::Write;
};

// Connects and upgrades. A refused upgrade is the error "upgrade refused: 404 Not Found" with
// the kind StatusKind(404); other errors as for Do ("host:port did not answer in 15s", ...).
Result<std::shared_ptr<DialedWS>> DialWS(const Context& ctx, const DialOptions& opt);

}  // namespace orvane::net
