// app/local_server.h: the plain-HTTP server of the application's local interface on 127.0.0.1.
//
// Only the window on this PC talks to it, so it is small: HTTP/1.1 with keep-alive, a 10 second
// limit for each request's header (which also bounds an idle kept-alive connection), 20 seconds
// for header and body, a 64 KiB body limit, and WebSocket upgrades handed to the handler.
// Socket operations run on a small pool of I/O threads (the shared server, net/server.h); each
// request is handled on a thread of its own that the server owns and joins before Serve
// returns, because handlers block (the stream bridge keeps its call for the whole connection).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ws.h"
#include "base/context.h"
#include "base/error.h"

namespace orvane::app {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct LocalRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // percent-decoded
  std::string query;   // after '?', as sent
  HeaderList headers;
  std::string body;
  // Accepts a WebSocket upgrade; an error when the request is not one.
  std::function<Result<std::shared_ptr<WS>>()> upgrade;

  // The first value of a header (names without regard to case); empty when absent.
  std::string Header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> Headers(std::string_view name) const;
};

struct LocalResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  bool upgraded = false;  // the connection became a WebSocket: nothing is written
};

using LocalHandler = std::function<LocalResponse(LocalRequest&)>;

// The value of key in a query ("a=1&b=x%20y"), decoded ('+' is a space); empty when absent.
std::string QueryValue(std::string_view query, std::string_view key);

class LocalServer {
 public:
  // Listens on 127.0.0.1 at port (0: a free one).
  static Result<std::unique_ptr<LocalServer>> Listen(int port = 0);
  virtual ~LocalServer() = default;
  virtual int Port() const = 0;
  // Serves until ctx ends, then closes every connection and joins its threads.
  virtual void Serve(const Context& ctx, LocalHandler handler) = 0;
};

}  // namespace orvane::app
