// What the test clients' two networking files share. Private to them: it pulls in Asio and
// Beast. Every operation runs on the client's own io_context with a time limit.
#pragma once

#include <openssl/ssl.h>

#include "base/asio.h"
#include "base/error.h"

namespace orvane::testing::clientio {

using namespace orvane::net;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;

constexpr auto kStepLimit = std::chrono::seconds(30);

// Runs io until flag is set or limit passes; on time-out closes the stream's socket and lets
// the pending operations finish.
template <class Stream>
inline bool RunUntil(asio::io_context& io, bool& flag, std::chrono::steady_clock::duration limit,
                     Stream& lowest) {
  io.restart();
  auto until = std::chrono::steady_clock::now() + limit;
  while (!flag && std::chrono::steady_clock::now() < until) {
    io.run_one_for(std::chrono::milliseconds(50));
    if (io.stopped()) io.restart();
  }
  if (flag) return true;
  error_code ignored;
  lowest.socket().close(ignored);
  while (!flag) {
    io.run_one_for(std::chrono::milliseconds(50));
    if (io.stopped()) io.restart();
  }
  return false;
}

template <class Stream, class Start>
error_code Step(asio::io_context& io, Stream& lowest, Start&& start,
                std::chrono::steady_clock::duration limit = kStepLimit, bool* timed_out = nullptr) {
  bool done = false;
  error_code result;
  start([&](error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  bool ok = RunUntil(io, done, limit, lowest);
  if (timed_out) *timed_out = !ok;
  return result;
}

inline ssl::context ClientTLS(const std::vector<std::string>& alpn) {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);  // the tests compare the certificate themselves
  std::string wire;
  for (const auto& p : alpn) {
    wire.push_back(char(p.size()));
    wire += p;
  }
  if (!wire.empty()) {
    SSL_CTX_set_alpn_protos(ctx.native_handle(),
                            reinterpret_cast<const unsigned char*>(wire.data()),
                            unsigned(wire.size()));
  }
  return ctx;
}

inline Result<> Connect(asio::io_context& io, TLSStream& s, const std::string& host, int port,
                        bool handshake) {
  tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(port));
  auto& low = beast::get_lowest_layer(s);
  if (auto ec = Step(io, low, [&](auto h) { low.async_connect(ep, std::move(h)); })) {
    return Fail("connect: " + ec.message());
  }
  if (!handshake) return {};
  SSL_set_tlsext_host_name(s.native_handle(), "localhost");
  if (auto ec = Step(io, low,
                     [&](auto h) { s.async_handshake(ssl::stream_base::client, std::move(h)); })) {
    return Fail("handshake: " + ec.message());
  }
  return {};
}

}  // namespace orvane::testing::clientio
