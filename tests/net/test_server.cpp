/*
 * Makes throwaway certificates and plays the server side of the client tests with Asio coroutines.
 * The constructor binds the port and starts one thread, on which an accept loop either parks a
 * connection or spawns a coroutine for it; that coroutine does the TLS handshake if there is a
 * certificate and then runs the HTTP or WebSocket loop. Connection state is touched on that thread
 * alone while it runs, so it needs no lock; only the accept count is shared with the tests, and it
 * is atomic. Shutdown has to stop the I/O context before it joins the thread.
 */
#include "net/test_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <thread>

#include "base/asio.h"
#include "base/crypto.h"

namespace orvane::testing {

using namespace orvane::net;

TestCert MakeCert(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which the extensions below require.
  X509_set_version(x, 2);
  // The mask keeps 31 bits, so the serial number is never negative.
  ASN1_INTEGER_set(X509_get_serialNumber(x), long(std::random_device{}() & 0x7fffffff));
  // Valid from an hour ago until 30 days from now, both in seconds relative to the current time.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 30);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("net test"), -1, -1, 0);
  // Issuer equal to subject, together with signing by its own key below, makes the certificate
  // self-signed. The name belongs to x and isn't freed here.
  X509_set_issuer_name(x, name);
  std::string san;
  for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san},
                            std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(x, key, EVP_sha256());

  TestCert out;
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    // This pointer leads into the BIO's own memory, so the text is copied out before the BIO is
    // freed.
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, size_t(n));
    BIO_free(bio);
    return text;
  };
  out.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  out.key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, 0, 0); });
  // Starting from null makes i2d_X509 allocate the buffer, which is why OPENSSL_free is called on
  // it below.
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  auto digest = crypto::Sha256(std::string_view(reinterpret_cast<char*>(der), size_t(n)));
  out.fingerprint = crypto::Hex(std::string_view(reinterpret_cast<char*>(digest.data()), 32));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

namespace {

using TLSStream = beast::ssl_stream<beast::tcp_stream>;

// Serves requests on one connection until a read or write fails, which includes the client closing
// it. Errors land in ec instead of being thrown, so ec is checked after each step.
template <class Stream>
asio::awaitable<void> serveHTTP(Stream& s) {
  error_code ec;
  auto on_error = asio::redirect_error(asio::use_awaitable, ec);
  // Kept outside the loop because a read may take in bytes of the next request, which must still
  // be there for the next round.
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    co_await http::async_read(s, buf, req, on_error);
    if (ec) co_return;
    http::response<http::string_body> res;
    res.version(11);
    std::string target(req.target());
    if (target.rfind("/big/", 0) == 0) {
      res.result(http::status::ok);
      // For "/big/1000", the text after the five characters of "/big/" gives 1000 bytes.
      res.body().assign(std::stoul(target.substr(5)), 'x');
    } else if (target.rfind("/status/", 0) == 0) {
      res.result(unsigned(std::stoul(target.substr(8))));
    } else {
      res.result(http::status::ok);
      res.set("X-Answer", "yes");
      res.body() = std::string(req.method_string()) + " " + target + "|" +
                   std::string(req[http::field::host]) + "|" + std::string(req["X-Echo"]) + "|" +
                   req.body();
    }
    // Sets Content-Length from the body, so it must run after the body is filled; the client test
    // compares that header.
    res.prepare_payload();
    co_await http::async_write(s, res, on_error);
    if (ec) co_return;
  }
}

// Reads the upgrade request itself before any WebSocket exists, so it can refuse with plain HTTP
// or note the headers, and then passes the parsed request to the accept step.
template <class Stream>
asio::awaitable<void> serveWS(Stream&& s) {
  error_code ec;
  auto on_error = asio::redirect_error(asio::use_awaitable, ec);
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  co_await http::async_read(s, buf, req, on_error);
  if (ec) co_return;
  if (req.target() == "/refuse") {
    http::response<http::string_body> res{http::status::not_found, 11};
    res.prepare_payload();
    co_await http::async_write(s, res, on_error);
    co_return;
  }
  std::string seen =
      std::string(req[http::field::authorization]) + "|" + std::string(req[http::field::origin]);
  // Takes over the connection, so s must not be used from here on.
  websocket::stream<std::remove_reference_t<Stream>> ws(std::move(s));
  co_await ws.async_accept(req, on_error);
  if (ec) co_return;
  for (;;) {
    beast::flat_buffer msg;
    co_await ws.async_read(msg, on_error);
    if (ec) co_return;
    std::string text = beast::buffers_to_string(msg.data());
    if (text.rfind("big:", 0) == 0) {
      text.assign(std::stoul(text.substr(4)), 'y');
    } else if (text == "headers?") {
      text = seen;
    }
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), on_error);
    if (ec) co_return;
  }
}

}  // namespace

// Members are destroyed in reverse order, so the sockets and the acceptor go before the io_context
// they depend on.
struct TestServer::Impl {
  asio::io_context io{1};
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{io};
  // Holding the sockets keeps the connections open; dropping one would close it, and the client
  // would see an end instead of silence.
  std::vector<std::unique_ptr<tcp::socket>> silent;
  std::jthread thread;

  asio::awaitable<void> serve(tcp::socket sock, Mode mode) {
    beast::tcp_stream plain(std::move(sock));
    if (!tls) {
      if (mode == Mode::kHTTP) co_await serveHTTP(plain);
      if (mode == Mode::kWS) co_await serveWS(std::move(plain));
      co_return;
    }
    TLSStream s(std::move(plain), *tls);
    error_code ec;
    co_await s.async_handshake(ssl::stream_base::server,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (mode == Mode::kHTTP) co_await serveHTTP(s);
    if (mode == Mode::kWS) co_await serveWS(std::move(s));
  }

  asio::awaitable<void> accept(Mode mode, std::atomic<int>& accepted) {
    for (;;) {
      error_code ec;
      tcp::socket sock =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Counted before the mode is looked at, so silent connections are included.
      ++accepted;
      if (mode == Mode::kSilent) {
        silent.push_back(std::make_unique<tcp::socket>(std::move(sock)));
        continue;
      }
      // Detached, so the loop can accept the next connection while this one is being served.
      asio::co_spawn(io, serve(std::move(sock), mode), asio::detached);
    }
  }
};

TestServer::TestServer(Mode mode, const TestCert* cert, const std::string& address)
    : impl_(std::make_unique<Impl>()) {
  if (cert) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(cert->cert_pem));
    impl_->tls->use_private_key(asio::buffer(cert->key_pem), ssl::context::pem);
  }
  // Port 0 lets the system pick a free one, which is read back below before the constructor
  // returns.
  tcp::endpoint ep(asio::ip::make_address(address), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when it has no work.
  asio::co_spawn(impl_->io, impl_->accept(mode, accepted_), asio::detached);
  impl_->thread = std::jthread([this] { impl_->io.run(); });
}

TestServer::~TestServer() {
  // The accept loop always leaves work pending, so without this stop the join would never return.
  impl_->io.stop();
  impl_->thread.join();
}

}  // namespace orvane::testing
