#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/ip.h"
#include "net/server_io.h"

namespace orvane::net {

bool HeadersBroken(const Headers& headers) {
  return std::any_of(headers.All().begin(), headers.All().end(), [](const auto& f) {
    return f.first.find_first_of("\r\n: ") != std::string::npos ||
           f.second.find_first_of("\r\n") != std::string::npos;
  });
}

namespace {

using namespace orvane::net::serverio;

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

using BeastRequest = http::request<http::string_body>;

class Core final : public Server {
 public:
  explicit Core(ServerOptions opt)
      : opt_(std::move(opt)),
        io_(std::make_shared<asio::io_context>()),
        tls_(ssl::context::tls_server),
        acceptor_(asio::make_strand(*io_)),
        retry_(acceptor_.get_executor()) {
    rlimit lim{};
    if (opt_.caps.fit_descriptors && ::getrlimit(RLIMIT_NOFILE, &lim) == 0 &&
        lim.rlim_cur != RLIM_INFINITY) {
      opt_.caps.total = std::clamp<size_t>(size_t(lim.rlim_cur / 2), 64, opt_.caps.total);
    }
  }

  Result<> setupTLS();
  Result<> listen();
  int Port() const override { return port_; }
  void Serve(const Context& ctx, ServerHandler handler) override;

 private:
  // One accepted connection: its slot in the counts (given back when the last reference goes)
  // and what cancelling it means: closing the plain stream, or the WebSocket that took it.
  struct Conn {
    Conn(Core* s, std::string p, bool was_refused)
        : server(s), peer(std::move(p)), refused(was_refused) {}
    ~Conn() { server->release(*this); }
    Core* server;
    std::string peer;
    int peer_port = 0;
    std::string local;
    int local_port = 0;
    bool refused;
    Context ctx;
    Context::Registration reg;
    std::mutex mu;
    std::function<void()> close;
    bool moved = false;  // on the strand: a WebSocket owns the stream
  };

  void accept();
  void admit(tcp::socket sock);
  void release(const Conn& c);
  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<Conn> c, std::shared_ptr<Stream> stream);
  template <class Stream>
  asio::awaitable<void> answerPlain(Conn& c, Stream& stream, beast::flat_buffer& buf);
  template <class Stream>
  asio::awaitable<void> answerTooLarge(Stream& stream);
  template <class Stream>
  ServerResponse handle(Conn& c, Stream& stream, BeastRequest& breq, bool& upgraded);
  void describe(const Conn& c, const BeastRequest& breq, ServerRequest& r) const;
  asio::awaitable<void> onWorker(std::function<void()> fn);
  void submit(std::function<void()> task);
  void reapWorkers(bool all);

  struct Worker {
    std::jthread thread;
    std::atomic<bool> done{false};
  };

  ServerOptions opt_;
  ServerHandler handler_;
  bool tls_on_ = false;
  int port_ = 0;
  std::shared_ptr<asio::io_context> io_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  Context conns_ctx_;  // cancelled after stopping

  std::mutex mu_;
  std::condition_variable idle_;  // conns_ reached 0
  size_t conns_ = 0;
  size_t refused_conns_ = 0;
  std::map<std::string, size_t> per_peer_;
  std::list<std::unique_ptr<Worker>> workers_;
  std::deque<std::function<void()>> tasks_;
  std::condition_variable work_cv_;
  size_t idle_workers_ = 0;
  bool pool_stop_ = false;
  bool stopping_ = false;
};

Result<> Core::setupTLS() {
  tls_on_ = !opt_.cert_pem.empty() && !opt_.key_pem.empty();
  if (!tls_on_) return {};
  SSL_CTX* c = tls_.native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  tls_.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  error_code ec;
  tls_.use_certificate_chain(asio::buffer(opt_.cert_pem), ec);
  if (ec) return Fail("certificate: " + ec.message(), kServerTLS);
  tls_.use_private_key(asio::buffer(opt_.key_pem), ssl::context::pem, ec);
  if (ec) return Fail("key: " + ec.message(), kServerTLS);
  if (opt_.alpn_http11) SSL_CTX_set_alpn_select_cb(c, SelectALPN, nullptr);
  return {};
}

Result<> Core::listen() {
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
  error_code ec;
  if (opt_.address.empty()) {
    ec = bind(tcp::endpoint(asio::ip::address_v6::any(), port), true);
    if (ec == asio::error::address_family_not_supported ||
        ec == boost::system::errc::address_not_available || ec == asio::error::no_protocol_option) {
      // No IPv6 on this system.
      ec = bind(tcp::endpoint(asio::ip::address_v4::any(), port), false);
    }
  } else {
    auto addr = asio::ip::make_address(opt_.address, ec);
    if (ec) return Fail(ec.message(), kServerAddress);
    ec = bind(tcp::endpoint(addr, port), addr.is_v6() && addr.to_v6().is_unspecified());
  }
  if (ec) return Fail(ec.message(), kServerListen);
  port_ = int(acceptor_.local_endpoint(ec).port());
  return {};
}

void Core::accept() {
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
    admit(std::move(sock));
    accept();
  });
}

// On the acceptor's strand.
void Core::admit(tcp::socket sock) {
  std::string peer, local;
  int peer_port = 0, local_port = 0;
  {
    error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) {
      if (auto ip = IP::ParseHost(ep.address().to_string())) peer = ip->String();
      peer_port = ep.port();
    }
    auto here = sock.local_endpoint(ec);
    if (!ec) {
      if (auto ip = IP::ParseHost(here.address().to_string())) local = ip->String();
      local_port = here.port();
    }
  }
  const auto& caps = opt_.caps;
  bool refused = peer.empty() || (opt_.refused && opt_.refused(peer));
  // This PC itself counts only against the total: whatever runs here could stop the program in
  // easier ways, and its own pages and programs are the ones that open many connections.
  auto ip = IP::ParseHost(peer);
  size_t share = refused                  ? caps.per_refused
                 : ip && ip->IsLoopback() ? caps.total
                                          : caps.per_admitted;
  {
    std::lock_guard lock(mu_);
    size_t& mine = per_peer_[peer];
    bool over = stopping_ || conns_ >= caps.total || mine >= share ||
                (refused && refused_conns_ >= caps.refused_total);
    if (over) {
      if (mine == 0) per_peer_.erase(peer);
      error_code ignored;
      sock.close(ignored);
      return;
    }
    ++mine;
    ++conns_;
    if (refused) ++refused_conns_;
  }
  auto ex = sock.get_executor();
  auto c = std::make_shared<Conn>(this, std::move(peer), refused);
  c->peer_port = peer_port;
  c->local = std::move(local);
  c->local_port = local_port;
  c->ctx = Context::WithCancel(conns_ctx_);
  auto spawn = [&](auto stream) {
    c->close = [stream, ex, weak = std::weak_ptr<Conn>(c)] {
      asio::dispatch(ex, [stream, weak] {
        auto conn = weak.lock();
        if (conn && !conn->moved) beast::get_lowest_layer(*stream).close();
      });
    };
    c->reg = c->ctx.OnCancel([weak = std::weak_ptr<Conn>(c)] {
      auto conn = weak.lock();
      if (!conn) return;
      std::function<void()> fn;
      {
        std::lock_guard lock(conn->mu);
        fn = conn->close;
      }
      if (fn) fn();
    });
    asio::co_spawn(ex, serve(c, stream), [](std::exception_ptr) {
      // The coroutine catches nothing on purpose: errors arrive as codes; anything else thrown
      // ends just this connection.
    });
  };
  if (tls_on_) {
    spawn(std::make_shared<TLSStream>(std::move(sock), tls_));
  } else {
    spawn(std::make_shared<PlainStream>(std::move(sock)));
  }
}

void Core::release(const Conn& c) {
  std::lock_guard lock(mu_);
  auto it = per_peer_.find(c.peer);
  if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
  --conns_;
  if (c.refused) --refused_conns_;
  if (conns_ == 0) idle_.notify_all();
}

void Core::reapWorkers(bool all) {
  std::list<std::unique_ptr<Worker>> finished;
  {
    std::lock_guard lock(mu_);
    if (all) {
      finished.swap(workers_);
    } else {
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if ((*it)->done) finished.splice(finished.end(), workers_, it);
        it = next;
      }
    }
  }
  finished.clear();  // joins
}

// Handler threads may be kept for the next request once done (starting a thread costs more
// than a short handler). A request takes an idle thread or starts one, so a handler that blocks
// never holds another up; at most idle_workers wait idle, the rest end and are joined by the
// next request.
void Core::submit(std::function<void()> task) {
  reapWorkers(false);
  // Started under the lock, so that no reaper sees the worker before it holds its thread.
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
  if (idle_workers_ > 0) {
    // That waiting thread is this task's.
    --idle_workers_;
    work_cv_.notify_one();
    return;
  }
  auto& w = workers_.emplace_back(std::make_unique<Worker>());
  Worker* wp = w.get();
  wp->thread = std::jthread([this, wp] {
    std::unique_lock held(mu_);
    for (;;) {
      work_cv_.wait(held, [&] { return !tasks_.empty() || pool_stop_; });
      if (tasks_.empty()) break;
      auto t = std::move(tasks_.front());
      tasks_.pop_front();
      held.unlock();
      t();
      held.lock();
      if (pool_stop_ || idle_workers_ >= opt_.idle_workers) break;
      ++idle_workers_;
    }
    wp->done = true;
  });
}

// Runs fn on a worker thread and resumes the calling coroutine on its strand when fn has
// returned.
asio::awaitable<void> Core::onWorker(std::function<void()> fn) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &fn](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        submit([fn = std::move(fn), h] {
          fn();
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, std::move(*h));
        });
      },
      asio::use_awaitable);
}

void Core::describe(const Conn& c, const BeastRequest& breq, ServerRequest& r) const {
  r.method = std::string(breq.method_string());
  r.target = std::string(breq.target());
  r.version = breq.version();
  r.keep_alive = breq.keep_alive();
  for (const auto& f : breq) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
  r.peer = c.peer;
  r.peer_port = c.peer_port;
  r.local = c.local;
  r.local_port = c.local_port;
  r.refused = c.refused;
}

template <class Stream>
asio::awaitable<void> Core::answerPlain(Conn& c, Stream& stream, beast::flat_buffer& buf) {
  auto& low = beast::get_lowest_layer(stream);
  error_code ec;
  auto on_error = asio::redirect_error(asio::use_awaitable, ec);
  http::request_parser<http::string_body> parser;
  parser.header_limit(opt_.max_header_bytes);
  co_await http::async_read_header(low, buf, parser, on_error);
  if (ec) co_return;
  const auto& breq = parser.get();
  ServerRequest r;
  describe(c, breq, r);
  auto res = opt_.plain_on_tls(r);
  if (!res) co_return;
  http::response<http::string_body> out{http::status(res->status), breq.version()};
  for (const auto& [k, v] : res->headers.All()) out.insert(k, v);
  out.body() = std::move(res->body);
  out.keep_alive(false);
  out.prepare_payload();
  low.expires_after(opt_.write_limit);
  co_await http::async_write(low, out, on_error);
}

template <class Stream>
asio::awaitable<void> Core::answerTooLarge(Stream& stream) {
  auto& low = beast::get_lowest_layer(stream);
  ServerResponse res = *opt_.too_large;
  http::response<http::string_body> out{http::status(res.status), 11};
  for (const auto& [k, v] : res.headers.All()) out.insert(k, v);
  out.body() = std::move(res.body);
  out.keep_alive(false);
  out.prepare_payload();
  low.expires_after(opt_.write_limit);
  error_code ignored;
  co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ignored));
  if (!opt_.drain_too_large) co_return;
  // Closing with the body unread would reset the connection and could take the answer with it:
  // read a little more of what the client still sends, then close.
  low.socket().shutdown(tcp::socket::shutdown_send, ignored);
  low.expires_after(std::chrono::seconds(2));
  char sink[16384];
  for (size_t drained = 0; !ignored && drained < (4u << 20);) {
    drained += co_await low.async_read_some(asio::buffer(sink),
                                            asio::redirect_error(asio::use_awaitable, ignored));
  }
}

template <class Stream>
asio::awaitable<void> Core::serve(std::shared_ptr<Conn> c, std::shared_ptr<Stream> stream) {
  using Clock = std::chrono::steady_clock;
  auto& low = beast::get_lowest_layer(*stream);
  error_code ec;
  auto on_error = asio::redirect_error(asio::use_awaitable, ec);
  beast::flat_buffer buf;
  if constexpr (std::is_same_v<Stream, TLSStream>) {
    low.expires_after(opt_.header_limit);
    if (opt_.plain_on_tls) {
      // Plain HTTP on this port (someone typed http://): the first byte of a TLS connection is
      // a handshake record (22), that of HTTP a letter. The bytes read to tell them apart go to
      // whichever of the two continues.
      beast::flat_buffer first;
      auto n = co_await low.async_read_some(first.prepare(1024), on_error);
      first.commit(n);
      if (ec || first.size() == 0) {
        if (!c->moved) low.close();
        co_return;
      }
      if (static_cast<const unsigned char*>(first.data().data())[0] != 0x16) {
        co_await answerPlain(*c, *stream, first);
        if (!c->moved) low.close();
        co_return;
      }
      co_await stream->async_handshake(ssl::stream_base::server, first.data(), on_error);
    } else {
      co_await stream->async_handshake(ssl::stream_base::server, on_error);
    }
  }
  while (!ec) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(opt_.max_header_bytes);
    parser.body_limit(opt_.max_body_bytes);
    auto started = Clock::now();
    low.expires_after(opt_.header_limit);
    co_await http::async_read_header(*stream, buf, parser, on_error);

    ServerResponse res;
    bool refused = false;
    if (!ec && opt_.screen) {
      if (auto r = opt_.screen(c->peer)) {
        res = std::move(*r);
        refused = true;
      }
    }
    if (!ec && !refused && !parser.is_done()) {
      low.expires_at(started + opt_.header_limit + opt_.body_limit);
      co_await http::async_read(*stream, buf, parser, on_error);
    }
    // A declared length over the limit fails the header already, a chunked body on the way.
    if (ec == http::error::body_limit && opt_.too_large) {
      co_await answerTooLarge(*stream);
      break;
    }
    if (ec) break;
    auto& breq = parser.get();
    if (!refused) {
      low.expires_never();
      bool upgraded = false;
      co_await onWorker([&] { res = handle(*c, *stream, breq, upgraded); });
      // The WebSocket owned and closed the connection.
      if (upgraded || res.upgraded) co_return;
    }

    http::response<http::string_body> out{http::status(res.status), breq.version()};
    for (const auto& [k, v] : res.headers.All()) out.insert(k, v);
    out.body() = std::move(res.body);
    // A refused peer hears why and nothing more: its body stays unread.
    out.keep_alive(!refused && breq.keep_alive() && !c->ctx.Done());
    out.prepare_payload();
    low.expires_after(opt_.write_limit);
    if (opt_.head_without_body && breq.method() == http::verb::head) {
      http::response<http::empty_body> head;
      head.base() = out.base();
      co_await http::async_write(*stream, head, on_error);
    } else {
      co_await http::async_write(*stream, out, on_error);
    }
    if (!out.keep_alive()) break;
  }
  if (!c->moved) low.close();
}

// On a worker thread; the connection's coroutine waits meanwhile.
template <class Stream>
ServerResponse Core::handle(Conn& c, Stream& stream, BeastRequest& breq, bool& upgraded) {
  auto ex = stream.get_executor();
  ServerRequest r;
  describe(c, breq, r);
  r.body = std::move(breq.body());
  r.ctx = c.ctx;
  r.upgrade = [&](const Headers& extra) -> Result<std::shared_ptr<ServerWS>> {
    if (upgraded) return Fail("already upgraded");
    if (!websocket::is_upgrade(breq)) return Fail("not a websocket upgrade");
    WSSettings settings{opt_.ws_handshake_limit, opt_.ws_read_limit, opt_.ws_idle_ping,
                        opt_.ws_close_shutdown};
    std::shared_ptr<AcceptedWS> ws;
    RunOn(ex, [&] {
      ws = NewServerWS(io_, std::move(stream), settings);
      c.moved = true;
    });
    {
      std::lock_guard lock(c.mu);
      c.close = [ws] { ws->Close(); };
    }
    upgraded = true;
    if (c.ctx.Done()) ws->Close();
    if (error_code ec = ws->Accept(breq, extra)) {
      ws->Close();
      return Errorf("websocket handshake: %s", ec.message());
    }
    return std::shared_ptr<ServerWS>(ws);
  };
  return handler_(r);
}

void Core::Serve(const Context& ctx, ServerHandler handler) {
  handler_ = std::move(handler);
  auto work = asio::make_work_guard(*io_);
  std::vector<std::jthread> pool;
  unsigned n =
      opt_.io_threads ? opt_.io_threads : std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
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
  // Closes every socket; each connection's coroutine then ends, after its handler returned.
  conns_ctx_.Cancel();
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return conns_ == 0; });
    pool_stop_ = true;
    work_cv_.notify_all();
  }
  reapWorkers(true);
  work.reset();
  io_->stop();
  pool.clear();
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions opt) {
  auto s = std::make_unique<Core>(std::move(opt));
  ORV_TRY(s->setupTLS());
  ORV_TRY(s->listen());
  return std::unique_ptr<Server>(std::move(s));
}

}  // namespace orvane::net
