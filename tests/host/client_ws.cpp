/*
 * Gives tests blocking calls over a TLS WebSocket: each one starts an asynchronous operation, and
 * Step runs the client's io_context until it completes or its limit passes. Dial finishes both
 * handshakes before a client exists. A Read that times out or meets a stream error marks the
 * client closed, and later reads fail at once.
 */
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "host/client.h"
#include "host/client_io.h"

namespace orvane::testing {

using namespace clientio;

struct WSClient::Impl {
  asio::io_context io;
  ssl::context tls = ClientTLS({"http/1.1"});
  // Built from io and tls, so it stays declared after them: members are destroyed in reverse
  // order.
  websocket::stream<TLSStream> ws{io, tls};
  bool closed = false;
  int close_code = 0;
};

WSClient::WSClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WSClient::~WSClient() { Close(); }

Result<std::unique_ptr<WSClient>> WSClient::Dial(int port, const Options& opt) {
  auto impl = std::make_unique<Impl>();
  ORV_TRY(Connect(impl->io, impl->ws.next_layer(), "127.0.0.1", port, true));
  auto& low = beast::get_lowest_layer(impl->ws);
  std::string host = opt.host_header.empty() ? Format("127.0.0.1:%d", port) : opt.host_header;
  std::string origin = opt.origin;
  // The stream keeps this callback, so origin is captured by value.
  impl->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (!origin.empty()) req.set(http::field::origin, origin);
  }));
  websocket::response_type res;
  if (auto ec = Step(impl->io, low, [&](auto h) {
        impl->ws.async_handshake(res, host, opt.path, std::move(h));
      })) {
    // A reply that refuses the upgrade is left in res, so a 403 is reported as "status 403".
    if (res.result_int() != 0 && res.result_int() != 101) {
      return Fail(Format("status %d", int(res.result_int())));
    }
    return Fail("websocket handshake: " + ec.message());
  }
  return std::unique_ptr<WSClient>(new WSClient(std::move(impl)));
}

Result<Json> WSClient::Read(std::chrono::seconds limit) {
  if (impl_->closed) return Fail("closed");
  beast::flat_buffer buf;
  bool timed_out = false;
  auto& low = beast::get_lowest_layer(impl_->ws);
  error_code ec = Step(
      impl_->io, low, [&](auto h) { impl_->ws.async_read(buf, std::move(h)); }, limit, &timed_out);
  if (timed_out) {
    // Step has already closed the socket, so a time-out ends the client: the next Read reports
    // "closed".
    impl_->closed = true;
    return Fail("timeout");
  }
  if (ec) {
    impl_->closed = true;
    // A dropped connection also reads as "closed" but brings no closing frame, so close_code stays
    // 0.
    if (ec == websocket::error::closed) impl_->close_code = int(impl_->ws.reason().code);
    return Fail("closed");
  }
  auto j = json::Parse(beast::buffers_to_string(buf.data()));
  if (!j) return Fail("not JSON: " + beast::buffers_to_string(buf.data()));
  return *j;
}

Result<> WSClient::SendText(const std::string& text) {
  auto& low = beast::get_lowest_layer(impl_->ws);
  // The mode stays set on the stream, so each send has to choose its own.
  impl_->ws.text(true);
  if (auto ec = Step(impl_->io, low,
                     [&](auto h) { impl_->ws.async_write(asio::buffer(text), std::move(h)); })) {
    return Fail("write: " + ec.message());
  }
  return {};
}

Result<> WSClient::SendBinary(const std::string& data) {
  auto& low = beast::get_lowest_layer(impl_->ws);
  impl_->ws.binary(true);
  if (auto ec = Step(impl_->io, low,
                     [&](auto h) { impl_->ws.async_write(asio::buffer(data), std::move(h)); })) {
    return Fail("write: " + ec.message());
  }
  return {};
}

Result<> WSClient::Send(const Json& message) { return SendText(message.dump()); }

Result<> WSClient::ExpectClosed(std::chrono::seconds limit) {
  auto m = Read(limit);
  if (m) return Fail("got a message: " + m->dump());
  if (m.error().message() == "timeout") return Fail("still open");
  return {};
}

int WSClient::CloseCode() const { return impl_->close_code; }

// Closes the TCP socket without a closing frame. The flag makes the destructor's call after an
// explicit Close do nothing.
void WSClient::Close() {
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

}  // namespace orvane::testing
