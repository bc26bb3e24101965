/*
 * HTTP clients for one exchange each: every call creates its own io_context and connection, and
 * both end with the call. The shared helpers do the waiting: Connect sets up TCP and optionally
 * TLS, and Step runs each later operation under a time limit. Fetch talks through the TLS stream,
 * while PlainRequest and the plain greeting of ExpectDropped write to the layer beneath it, so
 * their bytes leave unencrypted.
 */
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/format.h"
#include "base/strings.h"
#include "host/client.h"
#include "host/client_io.h"

namespace orvane::testing {

using namespace clientio;

// Protocol, TLS version and certificate are taken between the handshake and the request, but they
// reach the caller only when the whole exchange succeeds.
Result<HTTPAnswer> Fetch(int port, const std::string& target, const FetchOptions& opt) {
  asio::io_context io;
  auto tls = ClientTLS(opt.alpn);
  TLSStream s(io, tls);
  ORV_TRY(Connect(io, s, opt.host, port, true));
  auto& low = beast::get_lowest_layer(s);

  HTTPAnswer out;
  const unsigned char* proto = nullptr;
  unsigned proto_len = 0;
  SSL_get0_alpn_selected(s.native_handle(), &proto, &proto_len);
  out.alpn.assign(reinterpret_cast<const char*>(proto), proto_len);
  out.tls_version = SSL_get_version(s.native_handle());
  if (X509* cert = SSL_get1_peer_certificate(s.native_handle())) {
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    if (n > 0) out.cert_der.assign(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    X509_free(cert);
  }

  http::request<http::string_body> req{http::string_to_verb(opt.method), target, 11};
  if (req.method() == http::verb::unknown) req.method_string(opt.method);
  req.set(http::field::host, Format("127.0.0.1:%d", port));
  for (const auto& [k, v] : opt.headers) req.set(k, v);
  req.body() = opt.body;
  req.keep_alive(false);
  req.prepare_payload();
  if (auto ec = Step(io, low, [&](auto h) { http::async_write(s, req, std::move(h)); })) {
    return Fail("write: " + ec.message());
  }
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.skip(opt.method == "HEAD");
  if (auto ec = Step(io, low, [&](auto h) { http::async_read(s, buf, parser, std::move(h)); })) {
    return Fail("read: " + ec.message());
  }
  auto& res = parser.get();
  out.status = int(res.result_int());
  for (const auto& f : res) {
    // A header that the server sends twice, such as Set-Cookie, keeps just its last value.
    out.headers[AsciiLower(std::string(f.name_string()))] = std::string(f.value());
  }
  out.body = res.body();
  return out;
}

Result<> ExpectDropped(int port, Greeting greeting, std::chrono::seconds limit) {
  asio::io_context io;
  auto tls = ClientTLS({"http/1.1"});
  TLSStream s(io, tls);
  bool handshake = greeting == Greeting::kTLS;
  ORV_TRY(Connect(io, s, "127.0.0.1", port, handshake));
  auto& low = beast::get_lowest_layer(s);
  if (greeting == Greeting::kPlainHTTP) {
    static const std::string kRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    if (auto ec = Step(io, low, [&](auto h) {
          asio::async_write(low, asio::buffer(kRequest), std::move(h));
        })) {
      return Fail("write: " + ec.message());
    }
  }
  char byte;
  bool timed_out = false;
  error_code ec;
  // After a TLS handshake the read goes through the TLS layer, so a closing alert from the server
  // is not mistaken for data.
  if (handshake) {
    ec = Step(
        io, low, [&](auto h) { s.async_read_some(asio::buffer(&byte, 1), std::move(h)); }, limit,
        &timed_out);
  } else {
    ec = Step(
        io, low, [&](auto h) { low.async_read_some(asio::buffer(&byte, 1), std::move(h)); }, limit,
        &timed_out);
  }
  if (timed_out) return Fail("the server kept the connection open");
  if (!ec) return Fail("the server sent data");
  return {};
}

// Collects raw bytes, status line and headers included, without parsing them. The server has to
// close the connection itself; one that keeps it open makes the call fail after 30 seconds, even
// if it has answered.
Result<std::string> PlainRequest(int port, const std::string& request) {
  asio::io_context io;
  auto tls = ClientTLS({"http/1.1"});
  TLSStream s(io, tls);
  ORV_TRY(Connect(io, s, "127.0.0.1", port, false));
  auto& low = beast::get_lowest_layer(s);
  if (auto ec = Step(
          io, low, [&](auto h) { asio::async_write(low, asio::buffer(request), std::move(h)); })) {
    return Fail("write: " + ec.message());
  }
  std::string answer;
  bool timed_out = false;
  auto ec = Step(
      io, low, [&](auto h) { asio::async_read(low, asio::dynamic_buffer(answer), std::move(h)); },
      std::chrono::seconds(30), &timed_out);
  if (timed_out) return Fail("the server kept the connection open");
  // The read has no length to stop at, so end of file is its normal finish. Any other error, such
  // as a reset, discards what had arrived.
  if (ec && ec != asio::error::eof) return Fail("read: " + ec.message());
  return answer;
}

}  // namespace orvane::testing
