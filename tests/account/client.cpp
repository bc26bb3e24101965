/*
 * Offers blocking HTTP and WebSocket calls built on Beast's asynchronous operations. Every
 * connection has its own io_context, which runs only inside Step, on the caller's thread, until
 * the started operation ends or its limit passes. Plain requests go through MakeRequest and
 * Exchange, either on a connection made for one call or on a Conn that is kept; WS upgrades its
 * connection first and then moves whole messages. Nothing happens on a connection between calls,
 * and one object must not be used from two threads at once.
 */
#include "account/client.h"

// clang-format off
#include <utility>
#include <memory>
// clang-format on
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace orvane::testing::acct {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Bounds one step, not a whole call: connect, write and read may each take 30 s, so Call can last
// about 90 s.
constexpr auto kStepLimit = std::chrono::seconds(30);

// Runs one asynchronous operation to its end or the limit (then the stream is closed).
template <class Start>
error_code Step(asio::io_context& io, beast::tcp_stream& low, Start&& start,
                std::chrono::milliseconds limit = kStepLimit) {
  error_code result = asio::error::would_block;
  bool done = false;
  // The handler writes to locals of Step by reference, so Step must not return before it has run.
  start([&](error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  // A context that ran out of work stays stopped; without restart the next run_for would return at
  // once.
  io.restart();
  io.run_for(limit);
  if (!done) {
    // Closing cancels the pending operation, and the second run delivers its handler while result
    // and done still exist. The connection cannot be used after a timeout.
    low.close();
    io.restart();
    io.run();
    return asio::error::timed_out;
  }
  return result;
}

error_code Connect(asio::io_context& io, beast::tcp_stream& s, int port) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  return Step(io, s, [&](auto h) { s.async_connect(ep, std::move(h)); });
}

http::request<http::string_body> MakeRequest(int port, const std::string& method,
                                             const std::string& target, const std::string& body,
                                             const std::string& token,
                                             const std::string& content_type) {
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, Format("127.0.0.1:%d", port));
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  if (!body.empty()) req.set(http::field::content_type, content_type);
  req.body() = body;
  // Derives Content-Length from the body, so it must come after the body is set.
  req.prepare_payload();
  return req;
}

// buf may hold bytes read beyond this response, so it has to stay with the connection for the next
// exchange. An error status such as 404 is still an Answer; only transport and parse failures are
// errors.
Result<Answer> Exchange(asio::io_context& io, beast::tcp_stream& s, beast::flat_buffer& buf,
                        http::request<http::string_body>& req) {
  if (auto ec = Step(io, s, [&](auto h) { http::async_write(s, req, std::move(h)); })) {
    return Fail("write: " + ec.message());
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  if (auto ec = Step(io, s, [&](auto h) { http::async_read(s, buf, parser, std::move(h)); })) {
    return Fail("read: " + ec.message());
  }
  Answer a;
  a.status = int(parser.get().result_int());
  a.body = parser.get().body();
  a.content_type = std::string(parser.get()[http::field::content_type]);
  return a;
}

}  // namespace

Json Answer::Parsed() const {
  // With exceptions off, invalid text, an empty body included, yields a discarded value, which
  // becomes null here.
  auto j = Json::parse(body, nullptr, false);
  return j.is_discarded() ? Json() : j;
}

Result<Answer> Call(int port, const std::string& method, const std::string& target,
                    const std::string& body, const std::string& token,
                    const std::string& content_type,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context io;
  beast::tcp_stream s(io);
  if (auto ec = Connect(io, s, port)) return Fail("connect: " + ec.message());
  auto req = MakeRequest(port, method, target, body, token, content_type);
  // set replaces a field of the same name, so a caller's header wins over those of MakeRequest.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.keep_alive(false);
  beast::flat_buffer buf;
  return Exchange(io, s, buf, req);
}

struct Conn::Impl {
  int port = 0;
  // Declared before the stream, which is built on it and must be destroyed first.
  asio::io_context io;
  beast::tcp_stream s{io};
  beast::flat_buffer buf;
};
Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

Result<std::unique_ptr<Conn>> Conn::Open(int port) {
  auto impl = std::make_unique<Impl>();
  impl->port = port;
  if (auto ec = Connect(impl->io, impl->s, port)) return Fail("connect: " + ec.message());
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

Result<Answer> Conn::Call(const std::string& method, const std::string& target,
                          const std::string& body, const std::string& token) {
  auto req = MakeRequest(impl_->port, method, target, body, token, "application/json");
  req.keep_alive(true);
  return Exchange(impl_->io, impl_->s, impl_->buf, req);
}

struct WS::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  bool last_binary = false;
};
WS::WS(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WS::~WS() = default;

Result<std::unique_ptr<WS>> WS::Dial(int port, const std::string& target,
                                     const std::string& token) {
  auto impl = std::make_unique<Impl>();
  auto& low = beast::get_lowest_layer(impl->ws);
  if (auto ec = Connect(impl->io, low, port)) return Fail("connect: " + ec.message());
  // The decorator runs while the upgrade request is built, so it must be installed before the
  // handshake.
  impl->ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  }));
  impl->ws.read_message_max(64 << 20);
  // Receives the service's reply even when the upgrade is refused, so the error can carry its
  // status and body.
  websocket::response_type res;
  auto ec = Step(impl->io, low, [&](auto h) {
    impl->ws.async_handshake(res, Format("127.0.0.1:%d", port), target, std::move(h));
  });
  if (ec) {
    if (res.result_int() != 0 && res.result_int() != 101) {
      return Errorf("status %d: %s", int(res.result_int()), res.body());
    }
    return Fail("handshake: " + ec.message());
  }
  return std::unique_ptr<WS>(new WS(std::move(impl)));
}

// Returns one whole message, however many frames it came in. After "timeout" Step has closed the
// connection, so a further Read gives "closed".
Result<std::string> WS::Read(std::chrono::milliseconds limit) {
  beast::flat_buffer buf;
  auto& low = beast::get_lowest_layer(impl_->ws);
  auto ec = Step(
      impl_->io, low, [&](auto h) { impl_->ws.async_read(buf, std::move(h)); }, limit);
  if (ec == asio::error::timed_out) return Fail("timeout");
  if (ec) return Fail("closed");
  impl_->last_binary = impl_->ws.got_binary();
  return beast::buffers_to_string(buf.data());
}

bool WS::LastBinary() const { return impl_->last_binary; }

Result<> WS::Send(const std::string& data, bool binary) {
  auto& low = beast::get_lowest_layer(impl_->ws);
  // The mode stays set on the stream, so each Send sets it anew.
  impl_->ws.binary(binary);
  auto ec = Step(impl_->io, low,
                 [&](auto h) { impl_->ws.async_write(asio::buffer(data), std::move(h)); });
  if (ec) return Fail("write: " + ec.message());
  return {};
}

Result<> WS::ExpectClosed(std::chrono::milliseconds limit) {
  auto m = Read(limit);
  if (m) return Fail("a message came: " + m->substr(0, 200));
  // Relies on the exact word Read uses for a timeout; its other errors count as closed.
  if (m.error().message() == "timeout") return Fail("still open");
  return {};
}

// Drops the TCP connection without a WebSocket closing handshake.
void WS::Close() { beast::get_lowest_layer(impl_->ws).close(); }

}  // namespace orvane::testing::acct
