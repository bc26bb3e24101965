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
#include "host/asio.h"

namespace orvane::host {
namespace {

using namespace orvane::net;

constexpr auto kHeaderLimit = std::chrono::seconds(10);
constexpr uint32_t kMaxHeaderBytes = 64 * 1024;
constexpr uint64_t kMaxBodyBytes = 1 << 20;

using TLSStream = beast::ssl_stream<beast::tcp_stream>;
using WSStream = websocket::stream<TLSStream>;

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

// The signalling socket over the accepted TLS connection. All stream operations run on the
// connection's strand; the calling task blocks on their completion.
class BeastWS final : public WSConn, public std::enable_shared_from_this<BeastWS> {
 public:
  BeastWS(std::shared_ptr<asio::io_context> io, TLSStream&& s)
      : io_(std::move(io)), ws_(std::move(s)) {}

  error_code Accept(const http::request<http::string_body>& req, const Headers& extra) {
    beast::get_lowest_layer(ws_).expires_never();
    // Long-lived by design: no idle limit and no pings of our own; the handshake keeps the
    // server's header limit.
    ws_.set_option(
        websocket::stream_base::timeout{kHeaderLimit, websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
      for (const auto& [k, v] : extra.all()) res.set(k, v);
    }));
    return Await(ws_.get_executor(), [&](auto h) { ws_.async_accept(req, std::move(h)); });
  }

  void SetReadLimit(size_t limit) override {
    RunOn(ws_.get_executor(), [&] { ws_.read_message_max(limit); });
  }

  Result<std::string> Read(const Context& ctx) override {
    if (closed_) return Fail("connection closed");
    struct State {
      beast::flat_buffer buf;
      std::promise<error_code> done;
      bool text = false;
    };
    auto st = std::make_shared<State>();
    auto f = st->done.get_future();
    auto self = shared_from_this();
    asio::dispatch(ws_.get_executor(), [self, st] {
      self->ws_.async_read(st->buf, [self, st](error_code ec, size_t) {
        st->text = self->ws_.got_text();
        st->done.set_value(ec);
      });
    });
    {
      auto reg = ctx.OnCancel([self] { self->Close(); });
      if (auto deadline = ctx.Deadline()) {
        if (f.wait_until(*deadline) == std::future_status::timeout) Close();
      }
      f.wait();
    }
    error_code ec = f.get();
    if (ec) return Fail(ctx.Done() ? std::string("connection ended") : ec.message());
    if (!st->text) return Fail("binary message");
    return beast::buffers_to_string(st->buf.data());
  }

  Result<> Write(std::string_view text, std::chrono::milliseconds limit) override {
    if (closed_) return Fail("connection closed");
    struct State {
      explicit State(const WSStream::executor_type& ex) : timer(ex) {}
      std::string data;
      asio::steady_timer timer;
      std::promise<error_code> done;
    };
    auto st = std::make_shared<State>(ws_.get_executor());
    st->data.assign(text);
    auto f = st->done.get_future();
    auto self = shared_from_this();
    asio::dispatch(ws_.get_executor(), [self, st, limit] {
      st->timer.expires_after(limit);
      st->timer.async_wait([self](error_code ec) {
        if (!ec) self->closeNow();
      });
      self->ws_.text(true);
      self->ws_.async_write(asio::buffer(st->data), [st](error_code ec, size_t) {
        st->timer.cancel();
        st->done.set_value(ec);
      });
    });
    error_code ec = f.get();
    if (ec) return Fail(ec == asio::error::operation_aborted ? "write timed out" : ec.message());
    return {};
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    auto self = shared_from_this();
    asio::dispatch(ws_.get_executor(), [self] { self->closeNow(); });
  }

 private:
  // On the strand.
  void closeNow() {
    closed_ = true;
    beast::get_lowest_layer(ws_).close();
  }

  std::shared_ptr<asio::io_context> io_;  // declared first: outlives the stream
  WSStream ws_;
  std::atomic<bool> closed_{false};
};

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
      std::shared_ptr<BeastWS> ws;
      RunOn(ex, [&] {
        ws = std::make_shared<BeastWS>(io_, std::move(*stream));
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
