// account/http.h: the service's view of an HTTP exchange and of a WebSocket, free of the
// networking library (which stays in net's server, under server.cpp).
//
// The server turns each request into a Request, calls the handler on a thread of its own and
// writes the Response back; handlers may block (the relay routes hold their call for the whole
// relayed conversation). WebSocket routes call Request::upgrade, which answers the upgrade and
// hands them the socket; the Response they return afterwards is not written.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvane::account {

// One WebSocket. Read is called by one task at a time; Write callers serialise themselves;
// Close may be called from any task at any time, also while a Read or Write blocks, which then
// fail.
class WSConn {
 public:
  virtual ~WSConn() = default;
  // Messages longer than limit bytes fail the read and close the socket.
  virtual void SetReadLimit(size_t limit) = 0;
  // Blocks until the next message (text or binary: the relay passes both on as they came).
  // A closed or failed socket, a message over the limit and ctx ending are errors.
  struct Message {
    std::string data;
    bool text = true;
  };
  virtual Result<Message> Read(const Context& ctx) = 0;
  // Writes one message; a write not done within limit closes the socket and fails.
  virtual Result<> Write(const Message& m, std::chrono::milliseconds limit) = 0;
  // Drops the connection without a closing handshake; idempotent.
  virtual void Close() = 0;
};

// Header fields in the order they were added; names are compared without regard to case.
class Headers {
 public:
  std::string Get(std::string_view name) const;
  void Set(std::string_view name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string path;   // percent-decoded
  std::string query;  // as sent
  Headers headers;
  std::string body;
  std::string peer;  // the peer's IP address as text
  Context ctx;       // cancelled when the connection or the server ends
  // Accepts a WebSocket upgrade; an error (and nothing written) when the request is not one.
  std::function<Result<std::shared_ptr<WSConn>>()> upgrade;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool upgraded = false;
};

using Handler = std::function<Response(Request&)>;

// The value of name in a query ("a=1&b=x%20y"), percent-decoded; empty when absent.
std::string QueryValue(std::string_view query, std::string_view name);
// Percent-decodes a query or form value ('+' is a space).
std::string FormDecode(std::string_view text);
std::string HTMLEscape(std::string_view text);

struct ServeOptions {
  std::string address = "127.0.0.1";
  int port = 8199;  // 0: any free port
  // HTTPS with these PEM texts when both are set; plain HTTP otherwise.
  std::string cert_pem;
  std::string key_pem;
  Handler handler;
  std::function<void(int port)> listening;  // called once with the bound port
  // For a TLS handshake and for each request's header (tests shorten it).
  std::chrono::milliseconds header_limit{10000};
};

// Serves until ctx ends (no error) or the listener cannot be set up (that error).
//
// Connections are Asio coroutines on a small pool of I/O threads; each handler call runs on a
// thread of its own, joined before Serve returns. Time limits as the host's server has them:
// 10 seconds for a TLS handshake and for each request's header (which covers the idle time of
// a kept-alive connection), 20 seconds for header and body together, 10 seconds to write a
// response; headers up to 16 KiB, bodies up to 64 KiB (handlers ask less; a larger body is
// answered 413). A WebSocket that is being read and hears nothing for 30 seconds is pinged,
// and closed after 60. Open connections are capped in all and per address (see server.cpp).
Result<> Serve(const Context& ctx, const ServeOptions& opt);

}  // namespace orvane::account
