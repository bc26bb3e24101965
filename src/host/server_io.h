// host/server_io.h: what the server's two networking files share (server.cpp for connections
// and HTTP, server_ws.cpp for the WebSocket). Private to them: it pulls in Asio and Beast.
#pragma once

#include <future>
#include <memory>

#include "base/asio.h"
#include "host/http.h"
#include "host/ws_conn.h"

namespace orvane::host::serverio {

using namespace orvane::net;

using TLSStream = beast::ssl_stream<beast::tcp_stream>;

inline constexpr auto kHeaderLimit = std::chrono::seconds(10);

// Starts one asynchronous operation on ex (the connection's strand) and blocks the calling
// connection thread until it completes. Never called on an I/O thread.
template <class Executor, class Start>
error_code Await(const Executor& ex, Start&& start) {
  auto done = std::make_shared<std::promise<error_code>>();
  auto f = done->get_future();
  asio::dispatch(
      ex, [&start, done] { start([done](error_code ec, auto&&...) { done->set_value(ec); }); });
  return f.get();
}

// Runs fn on ex and waits for it.
template <class Executor, class Fn>
void RunOn(const Executor& ex, Fn&& fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::dispatch(ex, [&fn, done] {
    fn();
    done->set_value();
  });
  f.get();
}

// The signalling socket over an accepted TLS connection: a WebSocket once Accept succeeded.
// Must be called on the stream's strand; io outlives the socket.
class ServerWS : public WSConn {
 public:
  virtual error_code Accept(const http::request<http::string_body>& req, const Headers& extra) = 0;
};
std::shared_ptr<ServerWS> NewServerWS(std::shared_ptr<asio::io_context> io, TLSStream&& stream);

}  // namespace orvane::host::serverio
