// net/server_io.h: what the server's two networking files share (server_http.cpp for
// connections and HTTP, server_ws.cpp for the WebSocket). Private to them: it pulls in Asio and
// Beast.
#pragma once

#include <memory>

#include "base/asio.h"
#include "net/server.h"
#include "net/strand_wait.h"

namespace orvane::net::serverio {

using PlainStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;

struct WSSettings {
  std::chrono::milliseconds handshake_limit;
  size_t read_limit;
  std::optional<std::chrono::milliseconds> idle_ping;
  bool close_shutdown;
};

// The WebSocket over an accepted connection, once Accept succeeded. Must be made on the
// stream's strand; io outlives the socket.
class AcceptedWS : public ServerWS {
 public:
  virtual error_code Accept(const http::request<http::string_body>& req, const Headers& extra) = 0;
};
std::shared_ptr<AcceptedWS> NewServerWS(std::shared_ptr<asio::io_context> io, PlainStream&& s,
                                        const WSSettings& settings);
std::shared_ptr<AcceptedWS> NewServerWS(std::shared_ptr<asio::io_context> io, TLSStream&& s,
                                        const WSSettings& settings);

}  // namespace orvane::net::serverio
