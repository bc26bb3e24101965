// net/client_io.h: what the two client files share (client_http.cpp, client_ws.cpp): a call's
// limits and opening a connection. Private to them: it pulls in Asio and Beast.
#pragma once

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>

#include "base/asio.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/strings.h"
#include "net/client.h"
#include "net/url.h"

namespace orvane::net::clientio {

using TLSStream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;

// The end of one call: the first of its limit, its Context and the work itself. Lives on the
// call's I/O thread; Stop closes what the work waits on, and the work then asks Explain why
// its operation failed.
class Limits {
 public:
  Limits(asio::any_io_executor ex, std::string host_port, std::string_view what)
      : timer_(ex), host_port_(std::move(host_port)), what_(what) {}

  // Arms the timer for limit (or the Context's earlier deadline); stop closes the sockets.
  void Arm(const Context& ctx, std::chrono::milliseconds limit, std::function<void()> stop) {
    stop_ = std::move(stop);
    auto until = Clock::now() + limit;
    bool ctx_first = false;
    if (auto d = ctx.Deadline(); d && *d < until) {
      until = *d;
      ctx_first = true;
    }
    timer_.expires_at(until);
    timer_.async_wait([this, ctx_first, limit](error_code ec) {
      if (ec) return;
      if (ctx_first) {
        Cancel();
      } else {
        Stop(Error(Format("%s did not answer in %s", host_port_, DurationString(limit)), kTimeout));
      }
    });
  }
  void Cancel() { Stop(Error(std::string(what_) + " cancelled", kCancelled)); }
  // The work is over: nothing is stopped any more.
  void Finish() {
    finished_ = true;
    timer_.cancel();
  }
  // The reason the call was stopped when it was, else "what: cause".
  Error Explain(std::string_view what, error_code ec) const {
    if (why_) return *why_;
    return Error(std::string(what) + ": " + ErrorText(ec.message()));
  }
  const std::string& HostPort() const { return host_port_; }
  // Why the call was stopped, once it was. Stop closes only what is open then: a connect or a
  // look-up that starts afterwards would wait with nothing left to end it (the timer is gone
  // too), so the work asks here before it starts either.
  const std::optional<Error>& Stopped() const { return why_; }

 private:
  void Stop(Error why) {
    if (finished_ || why_) return;
    why_ = std::move(why);
    timer_.cancel();
    if (stop_) stop_();
  }

  asio::steady_timer timer_;
  std::string host_port_;
  std::string_view what_;
  std::function<void()> stop_;
  std::optional<Error> why_;
  bool finished_ = false;
};

// Registers ctx's cancellation for a call on io. The callback runs on the cancelling thread and
// may come after the call has ended: it holds the I/O context alive and reaches the limits only
// through a weak pointer, so a late one posts a handler that finds nothing to stop.
inline Context::Registration OnCancel(const Context& ctx, std::shared_ptr<asio::io_context> io,
                                      const std::shared_ptr<Limits>& limits) {
  std::weak_ptr<Limits> weak = limits;
  return ctx.OnCancel([io = std::move(io), weak] {
    asio::post(*io, [weak] {
      if (auto l = weak.lock()) l->Cancel();
    });
  });
}

inline Result<> CheckPin(SSL* ssl, std::string_view pin) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert) return Fail("no certificate", kCertificate);
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return Fail("no certificate", kCertificate);
  auto digest = crypto::Sha256(std::string_view(reinterpret_cast<const char*>(der), size_t(n)));
  OPENSSL_free(der);
  std::string got =
      crypto::Hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  std::string want = AsciiLower(TrimSpace(pin));
  // The length of a fingerprint is no secret; its digits are compared in constant time.
  if (want.size() != got.size() || CRYPTO_memcmp(want.data(), got.data(), got.size()) != 0) {
    return Fail("certificate does not match this computer", kCertificate);
  }
  return {};
}

// A TLS client context: the system's trust store with the peer checked, or no check at all
// when a pin takes its place (CheckPin after the handshake).
inline ssl::context ClientContext(const TLSOptions& tls) {
  ssl::context ctx(ssl::context::tls_client);
  if (tls.pin) {
    ctx.set_verify_mode(ssl::verify_none);
  } else {
    error_code ignored;  // without a store every certificate fails, which says enough
    ctx.set_default_verify_paths(ignored);
    ctx.set_verify_mode(ssl::verify_peer);
  }
  return ctx;
}

// Connects stream (a beast::tcp_stream or a TLSStream over one) to u and completes the TLS
// handshake with the checks tls asks for.
template <class Stream>
asio::awaitable<Result<>> Open(Stream& stream, tcp::resolver& resolver, const URL& u,
                               const TLSOptions& tls, const Limits& limits) {
  error_code ec;
  auto on_error = asio::redirect_error(asio::use_awaitable, ec);
  auto& low = beast::get_lowest_layer(stream);
  std::vector<tcp::endpoint> endpoints;
  error_code not_ip;
  auto ip = asio::ip::make_address(u.host, not_ip);
  if (limits.Stopped()) co_return tl::unexpected(*limits.Stopped());
  if (!not_ip) {
    endpoints.emplace_back(ip, u.port);
  } else {
    auto found = co_await resolver.async_resolve(u.host, std::to_string(u.port), on_error);
    if (ec) co_return tl::unexpected(limits.Explain("look up " + u.host, ec));
    for (const auto& e : found) endpoints.push_back(e.endpoint());
  }
  if (limits.Stopped()) co_return tl::unexpected(*limits.Stopped());
  co_await low.async_connect(endpoints, on_error);
  if (ec) co_return tl::unexpected(limits.Explain("connect to " + limits.HostPort(), ec));

  if constexpr (std::is_same_v<Stream, TLSStream>) {
    SSL* ssl = stream.native_handle();
    if (not_ip) SSL_set_tlsext_host_name(ssl, u.host.c_str());
    if (!tls.pin) {
      if (not_ip) {
        SSL_set1_host(ssl, u.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), u.host.c_str());
      }
    }
    co_await stream.async_handshake(ssl::stream_base::client, on_error);
    std::string what = "tls handshake with " + limits.HostPort();
    if (ec) {
      long verify = SSL_get_verify_result(ssl);
      if (!tls.pin && verify != X509_V_OK) {
        co_return Fail(
            what + ": certificate verify failed: " + X509_verify_cert_error_string(verify),
            kCertificate);
      }
      co_return tl::unexpected(limits.Explain(what, ec));
    }
    if (tls.pin) {
      if (auto r = CheckPin(ssl, *tls.pin); !r) co_return tl::unexpected(r.error().Wrap(what));
    }
  }
  co_return Result<>{};
}

}  // namespace orvane::net::clientio
