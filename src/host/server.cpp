#include "host/server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/ip.h"
#include "host/server_io.h"

namespace orvane::host {
namespace {

using namespace orvane::host::serverio;

constexpr uint32_t kMaxHeaderBytes = 64 * 1024;
constexpr uint64_t kMaxBodyBytes = 1 << 20;

using WSStream = websocket::stream<TLSStream>;


// Only HTTP/1.1 is offered; a client that offers nothing we speak continues without ALPN.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kHTTP11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    if (n == sizeof kHTTP11 && std::memcmp(in + i + 1, kHTTP11, n) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

class Server {
 public:
  Server(const TLSIdentity& tls, const ServeOptions& opt)
      : opt_(opt),
        io_(std::make_shared<asio::io_context>()),
        tls_(ssl::context::tls_server),
        acceptor_(asio::make_strand(*io_)),
        retry_(acceptor_.get_executor()) {
    tls_error_ = setupTLS(tls);
  }

  Result<> Run(const Context& ctx);

 private:
  struct Conn {
    std::jthread thread;
    std::atomic<bool> done{false};
  };

  std::string setupTLS(const TLSIdentity& tls);
  Result<int> listen();
  void accept();
  void serveConn(tcp::socket sock);

  ServeOptions opt_;
  std::shared_ptr<asio::io_context> io_;
  ssl::context tls_;
  std::string tls_error_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  Context conns_ctx_;  // cancelled after the host ended its sessions
  std::mutex mu_;
  std::list<std::unique_ptr<Conn>> conns_;
  bool stopping_ = false;
};

std::string Server::setupTLS(const TLSIdentity& tls) {
  SSL_CTX* c = tls_.native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  tls_.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  error_code ec;
  tls_.use_certificate_chain(asio::buffer(tls.cert_pem), ec);
  if (ec) return "certificate: " + ec.message();
  tls_.use_private_key(asio::buffer(tls.key_pem), ssl::context::pem, ec);
  if (ec) return "key: " + ec.message();
  SSL_CTX_set_alpn_select_cb(c, SelectALPN, nullptr);
  return "";
}

Result<int> Server::listen() {
  error_code ec;
  auto port = static_cast<unsigned short>(opt_.port);
  auto bind = [&](const tcp::endpoint& ep, bool dual) -> error_code {
    error_code e;
    acceptor_.open(ep.protocol(), e);
    if (e) return e;
    if (dual) acceptor_.set_option(asio::ip::v6_only(false), e);
    if (!e) acceptor_.set_option(tcp::acceptor::reuse_address(true), e);
    if (!e) acceptor_.bind(ep, e);
    if (!e) acceptor_.listen(asio::socket_base::max_listen_connections, e);
    if (e) {
      error_code ignored;
      acceptor_.close(ignored);
    }
    return e;
  };
  ec = bind(tcp::endpoint(asio::ip::address_v6::any(), port), true);
  if (ec == asio::error::address_family_not_supported ||
      ec == boost::system::errc::address_not_available || ec == asio::error::no_protocol_option) {
    // No IPv6 on this system.
    ec = bind(tcp::endpoint(asio::ip::address_v4::any(), port), false);
  }
  if (ec) return Errorf("listen on port %d: %s", opt_.port, ec.message());
  return int(acceptor_.local_endpoint(ec).port());
}

void Server::accept() {
  acceptor_.async_accept(asio::make_strand(*io_), [this](error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly.
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([this](error_code e) {
        if (!e) accept();
      });
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      conns_.remove_if([](const std::unique_ptr<Conn>& c) { return c->done.load(); });
      auto conn = std::make_unique<Conn>();
      Conn* c = conn.get();
      c->thread = std::jthread([this, c, s = std::move(sock)]() mutable {
        serveConn(std::move(s));
        c->done = true;
      });
      conns_.push_back(std::move(conn));
    }
    accept();
  });
}

void Server::serveConn(tcp::socket sock) {
  std::string peer;
  {
    error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) {
      if (auto ip = IP::ParseHost(ep.address().to_string())) peer = ip->String();
    }
  }
  auto stream = std::make_shared<TLSStream>(std::move(sock), tls_);
  auto ex = stream->get_executor();

  // Whatever holds the connection now, closing it is what cancellation means. The plain stream
  // is only touched on its strand, where it is also handed to a WebSocket.
  struct Closer {
    std::mutex mu;
    std::function<void()> fn;
    bool moved = false;  // on the strand
  };
  auto closer = std::make_shared<Closer>();
  closer->fn = [stream, ex, closer_weak = std::weak_ptr<Closer>(closer)] {
    asio::dispatch(ex, [stream, closer_weak] {
      auto c = closer_weak.lock();
      if (c && !c->moved) beast::get_lowest_layer(*stream).close();
    });
  };
  Context ctx = Context::WithCancel(conns_ctx_);
  auto reg = ctx.OnCancel([closer] {
    std::function<void()> fn;
    {
      std::lock_guard lock(closer->mu);
      fn = closer->fn;
    }
    if (fn) fn();
  });
  auto close_plain = [&] {
    RunOn(ex, [&] {
      if (!closer->moved) beast::get_lowest_layer(*stream).close();
    });
  };

  RunOn(ex, [&] { beast::get_lowest_layer(*stream).expires_after(kHeaderLimit); });
  if (Await(ex, [&](auto h) { stream->async_handshake(ssl::stream_base::server, std::move(h)); })) {
    close_plain();
    return;
  }
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    RunOn(ex, [&] { beast::get_lowest_layer(*stream).expires_after(kHeaderLimit); });
    if (Await(ex, [&](auto h) { http::async_read_header(*stream, buf, parser, std::move(h)); })) {
      break;
    }
    RunOn(ex, [&] { beast::get_lowest_layer(*stream).expires_never(); });
    if (!parser.is_done() &&
        Await(ex, [&](auto h) { http::async_read(*stream, buf, parser, std::move(h)); })) {
      break;
    }
    auto& breq = parser.get();

    Request r;
    r.method = std::string(breq.method_string());
    r.target = std::string(breq.target());
    std::string_view target(r.target);
    auto q = target.find('?');
    std::string_view raw_path = target.substr(0, q);
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    for (const auto& f : breq) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(breq.body());
    r.peer = peer;
    r.ctx = ctx;
    bool upgraded = false;
    r.upgrade = [&](const Headers& extra) -> Result<std::shared_ptr<WSConn>> {
      if (upgraded) return Fail("already upgraded");
      if (!websocket::is_upgrade(breq)) return Fail("not a websocket upgrade");
      std::shared_ptr<ServerWS> ws;
      RunOn(ex, [&] {
        ws = NewServerWS(io_, std::move(*stream));
        closer->moved = true;
      });
      {
        std::lock_guard lock(closer->mu);
        closer->fn = [ws] { ws->Close(); };
      }
      upgraded = true;
      if (ctx.Done()) ws->Close();
      if (error_code ec = ws->Accept(breq, extra)) {
        ws->Close();
        return Errorf("websocket handshake: %s", ec.message());
      }
      return std::shared_ptr<WSConn>(ws);
    };

    Response res;
    if (auto path = DecodePath(raw_path); !path || raw_path.empty() || raw_path[0] != '/') {
      res = TextError(400, "bad request");
    } else {
      r.path = std::move(*path);
      res = opt_.handler(r);
    }
    if (upgraded || res.upgraded) return;  // the WebSocket owned and closed the connection
    // A header value with a line break would let whatever put it there write headers of its own
    // (or a second response): such a response is never sent.
    bool broken = std::any_of(res.headers.all().begin(), res.headers.all().end(), [](auto& f) {
      return f.first.find_first_of("\r\n: ") != std::string::npos ||
             f.second.find_first_of("\r\n") != std::string::npos;
    });
    if (broken) res = TextError(500, "internal error");

    http::response<http::string_body> out{http::status(res.status), breq.version()};
    for (const auto& [k, v] : res.headers.all()) out.insert(k, v);
    out.body() = std::move(res.body);
    out.keep_alive(breq.keep_alive() && !ctx.Done());
    out.prepare_payload();
    error_code ec;
    if (breq.method() == http::verb::head) {
      http::response<http::empty_body> head;
      head.base() = out.base();
      ec = Await(ex, [&](auto h) { http::async_write(*stream, head, std::move(h)); });
    } else {
      ec = Await(ex, [&](auto h) { http::async_write(*stream, out, std::move(h)); });
    }
    if (ec || !out.keep_alive()) break;
  }
  close_plain();
}

Result<> Server::Run(const Context& ctx) {
  if (!tls_error_.empty()) return Errorf("tls: %s", tls_error_);
  int port = ORV_TRY(listen());

  auto work = asio::make_work_guard(*io_);
  std::vector<std::jthread> pool;
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  for (unsigned i = 0; i < n; ++i) {
    pool.emplace_back([io = io_] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (...) {
          // A handler that throws must not take the server down; keep serving.
        }
      }
    });
  }
  RunOn(acceptor_.get_executor(), [&] { accept(); });
  if (opt_.listening) opt_.listening(port);

  ctx.Wait();

  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  RunOn(acceptor_.get_executor(), [&] {
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  });
  if (opt_.stopping) opt_.stopping();
  conns_ctx_.Cancel();
  std::list<std::unique_ptr<Conn>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(conns_);
  }
  all.clear();  // joins every connection thread
  work.reset();
  io_->stop();
  pool.clear();
  return {};
}

}  // namespace

Result<> ServeHTTPS(const Context& ctx, const TLSIdentity& tls, const ServeOptions& opt) {
  Server server(tls, opt);
  return server.Run(ctx);
}

}  // namespace orvane::host
