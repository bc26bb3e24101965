/*
 * Turns the asynchronous operations of Asio and Beast into blocking calls with time limits, and
 * builds the test clients on them. Step starts one operation and RunUntil drives the io_context on
 * the calling thread until the handler has run. Connect does TCP and, when asked, TLS; Fetch,
 * ExpectDropped and WSClient::Dial all begin with it. The first two drop their connection on
 * return, while a WSClient keeps its stream between calls, and nothing on it moves except during a
 * call.
 */
#include "host/client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/format.h"
#include "host/asio.h"

namespace orvane::testing {
namespace {

using namespace orvane::net;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;

// Applies to each step, not to a whole call: a Fetch has four (connect, handshake, write, read)
// and may take about 120 seconds before it gives up.
constexpr auto kStepLimit = std::chrono::seconds(30);

// Runs io until flag is set or limit passes; on time-out closes the stream's socket and lets
// the pending operations finish.
template <class Stream>
bool RunUntil(asio::io_context& io, bool& flag, std::chrono::steady_clock::duration limit,
              Stream& lowest) {
  // An io_context that ran out of work in the previous step stays stopped and would return at once
  // without running anything.
  io.restart();
  auto until = std::chrono::steady_clock::now() + limit;
  while (!flag && std::chrono::steady_clock::now() < until) {
    // Short slices let the loop look at the clock even when no handler becomes ready.
    io.run_one_for(std::chrono::milliseconds(50));
    if (io.stopped()) io.restart();
  }
  if (flag) return true;
  error_code ignored;
  // Closing the socket makes the pending operation finish with an error, so its handler still gets
  // called.
  lowest.socket().close(ignored);
  // The handler writes through references to locals of Step. Returning before it has run would
  // leave them dangling, so this waits for it even after the limit.
  while (!flag) {
    io.run_one_for(std::chrono::milliseconds(50));
    if (io.stopped()) io.restart();
  }
  return false;
}

// start receives a completion handler and must pass it to exactly one operation; if it is never
// called, this does not return. A time-out shows up as the error of the cancelled operation, and a
// caller that must tell it from other errors passes timed_out. After a time-out the socket is
// closed and the stream is of no further use.
template <class Stream, class Start>
error_code Step(asio::io_context& io, Stream& lowest, Start&& start,
                std::chrono::steady_clock::duration limit = kStepLimit, bool* timed_out = nullptr) {
  bool done = false;
  error_code result;
  // The trailing pack swallows what some operations add to the error, such as the byte count of a
  // read or write.
  start([&](error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  bool ok = RunUntil(io, done, limit, lowest);
  if (timed_out) *timed_out = !ok;
  return result;
}

// ALPN wants the names joined, each after a byte with its length: {"h2", "http/1.1"} becomes 2,
// h2, 8, http/1.1, 12 bytes in all. A name must therefore have 1 to 255 bytes. An empty list
// offers no protocol.
ssl::context ClientTLS(const std::vector<std::string>& alpn) {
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

// host must be a numeric address: nothing is looked up, and make_address throws on a name. Without
// handshake the TLS layer stays unused and the caller talks to the lowest layer.
Result<> Connect(asio::io_context& io, TLSStream& s, const std::string& host, int port,
                 bool handshake) {
  tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(port));
  auto& low = beast::get_lowest_layer(s);
  if (auto ec = Step(io, low, [&](auto h) { low.async_connect(ep, std::move(h)); })) {
    return Fail("connect: " + ec.message());
  }
  if (!handshake) return {};
  // The server name travels in the first handshake message, so it is set before the handshake. It
  // has to be a host name, not an IP address, hence not the value of host.
  SSL_set_tlsext_host_name(s.native_handle(), "localhost");
  if (auto ec = Step(io, low,
                     [&](auto h) { s.async_handshake(ssl::stream_base::client, std::move(h)); })) {
    return Fail("handshake: " + ec.message());
  }
  return {};
}

}  // namespace

// Any complete HTTP response is a success, whatever its status; an error means that the
// connection, the TLS handshake or the transfer failed.
Result<HTTPAnswer> Fetch(int port, const std::string& target, const FetchOptions& opt) {
  asio::io_context io;
  auto tls = ClientTLS(opt.alpn);
  TLSStream s(io, tls);
  ORV_TRY(Connect(io, s, opt.host, port, true));
  auto& low = beast::get_lowest_layer(s);

  HTTPAnswer out;
  const unsigned char* proto = nullptr;
  unsigned proto_len = 0;
  // The pointer belongs to the TLS session, so the name is copied; the length is 0 when no
  // protocol was agreed.
  SSL_get0_alpn_selected(s.native_handle(), &proto, &proto_len);
  out.alpn.assign(reinterpret_cast<const char*>(proto), proto_len);
  out.tls_version = SSL_get_version(s.native_handle());
  if (X509* cert = SSL_get1_peer_certificate(s.native_handle())) {
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, so it is freed here, as is the
    // certificate reference that the get1 call returned.
    int n = i2d_X509(cert, &der);
    if (n > 0) out.cert_der.assign(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    X509_free(cert);
  }

  http::request<http::string_body> req{http::string_to_verb(opt.method), target, 11};
  if (req.method() == http::verb::unknown) req.method_string(opt.method);
  req.set(http::field::host, Format("127.0.0.1:%d", port));
  // set replaces an earlier field of the same name, so a test can send its own Host by listing it,
  // and of repeated names the last one is sent.
  for (const auto& [k, v] : opt.headers) req.set(k, v);
  req.body() = opt.body;
  req.keep_alive(false);
  // Works out Content-Length from the body, so it has to follow the assignment of the body.
  req.prepare_payload();
  if (auto ec = Step(io, low, [&](auto h) { http::async_write(s, req, std::move(h)); })) {
    return Fail("write: " + ec.message());
  }
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // A HEAD response may announce a length without sending a body; the parser would wait for those
  // bytes.
  parser.skip(opt.method == "HEAD");
  if (auto ec = Step(io, low, [&](auto h) { http::async_read(s, buf, parser, std::move(h)); })) {
    return Fail("read: " + ec.message());
  }
  auto& res = parser.get();
  out.status = int(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = res.body();
  return out;
}

// limit covers the wait after the greeting; connecting and greeting have the step limit. The
// verdict comes from reading one byte: data or a time-out is a failure, and any other error counts
// as the drop.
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
  if (handshake) {
    ec = Step(
        io, low, [&](auto h) { s.async_read_some(asio::buffer(&byte, 1), std::move(h)); }, limit,
        &timed_out);
  } else {
    ec = Step(
        io, low, [&](auto h) { low.async_read_some(asio::buffer(&byte, 1), std::move(h)); }, limit,
        &timed_out);
  }
  // Looked at before ec, because a time-out also ends the read with an error and would pass for a
  // drop.
  if (timed_out) return Fail("the server kept the connection open");
  if (!ec) return Fail("the server sent data");
  return {};
}

// ws is built from io and tls, so they must be declared before it and outlive it. closed is set
// once the connection is given up; Read and Close then leave the stream alone.
struct WSClient::Impl {
  asio::io_context io;
  ssl::context tls = ClientTLS({"http/1.1"});
  websocket::stream<TLSStream> ws{io, tls};
  bool closed = false;
};

WSClient::WSClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WSClient::~WSClient() { Close(); }

Result<std::unique_ptr<WSClient>> WSClient::Dial(int port, const Options& opt) {
  auto impl = std::make_unique<Impl>();
  ORV_TRY(Connect(impl->io, impl->ws.next_layer(), "127.0.0.1", port, true));
  auto& low = beast::get_lowest_layer(impl->ws);
  std::string host = opt.host_header.empty() ? Format("127.0.0.1:%d", port) : opt.host_header;
  std::string origin = opt.origin;
  // Beast calls this while it builds the upgrade request, so it must be set before the handshake
  // starts.
  impl->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (!origin.empty()) req.set(http::field::origin, origin);
  }));
  // Filled even when the server refuses the upgrade: a 403 fails the operation, and the error then
  // reads "status 403". A 101 that still fails is reported as a handshake error.
  websocket::response_type res;
  if (auto ec = Step(impl->io, low, [&](auto h) {
        impl->ws.async_handshake(res, host, opt.path, std::move(h));
      })) {
    if (res.result_int() != 0 && res.result_int() != 101) {
      return Fail(Format("status %d", int(res.result_int())));
    }
    return Fail("websocket handshake: " + ec.message());
  }
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<WSClient>(new WSClient(std::move(impl)));
}

// A time-out closes the connection, so a later Read answers "closed"; a test cannot poll with
// short limits. Text that is not JSON is an error too but leaves the connection usable.
Result<Json> WSClient::Read(std::chrono::seconds limit) {
  if (impl_->closed) return Fail("closed");
  beast::flat_buffer buf;
  bool timed_out = false;
  auto& low = beast::get_lowest_layer(impl_->ws);
  error_code ec = Step(
      impl_->io, low, [&](auto h) { impl_->ws.async_read(buf, std::move(h)); }, limit, &timed_out);
  if (timed_out) {
    impl_->closed = true;
    return Fail("timeout");
  }
  if (ec) {
    impl_->closed = true;
    return Fail("closed");
  }
  auto j = json::Parse(beast::buffers_to_string(buf.data()));
  if (!j) return Fail("not JSON: " + beast::buffers_to_string(buf.data()));
  return *j;
}

Result<> WSClient::SendText(const std::string& text) {
  auto& low = beast::get_lowest_layer(impl_->ws);
  // The message type stays set on the stream, so each kind of send chooses its own. The buffer
  // just refers to text, which is enough because Step returns after the write has ended.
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
  // Relies on the exact wording of Read's error, so the two must change together.
  if (m.error().message() == "timeout") return Fail("still open");
  return {};
}

// Closes the TCP socket without a WebSocket closing frame or a TLS shutdown, so the server sees
// the connection break off. A second call does nothing.
void WSClient::Close() {
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

}  // namespace orvane::testing
