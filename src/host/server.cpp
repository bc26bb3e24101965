#include "host/server.h"

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <list>
#include <map>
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
constexpr auto kRequestLimit = std::chrono::seconds(20);  // header and body together
constexpr auto kWriteLimit = std::chrono::seconds(10);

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

// How many connections may be open at once; see server.h.
struct Caps {
  size_t total = 512;
  size_t per_admitted = 32;
  size_t per_refused = 4;
  size_t refused_total = 64;
};

Caps CapsForThisProcess() {
  Caps c;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    // Half the descriptors stay for what the host does besides serving (sessions, encoders,
    // files).
    c.total = std::clamp<size_t>(size_t(lim.rlim_cur / 2), 64, c.total);
  }
  return c;
}

class Server {
 public:
  Server(const TLSIdentity& tls, const ServeOptions& opt)
      : opt_(opt),
        caps_(CapsForThisProcess()),
        io_(std::make_shared<asio::io_context>()),
        tls_(ssl::context::tls_server),
        acceptor_(asio::make_strand(*io_)),
        retry_(acceptor_.get_executor()) {
    tls_error_ = setupTLS(tls);
  }

  Result<> Run(const Context& ctx);

 private:
  // One accepted connection: its slot in the counts (given back when the last reference goes),
  // its stream until a WebSocket takes it, and what cancelling it means.
  struct Conn {
    Conn(Server* s, tcp::socket sock, std::string peer_ip, bool was_refused)
        : server(s),
          peer(std::move(peer_ip)),
          refused(was_refused),
          stream(std::make_shared<TLSStream>(std::move(sock), s->tls_)) {}
    ~Conn() { server->release(*this); }

    Server* server;
    std::string peer;
    Endpoints ends;  // both ends of the TCP connection, for the local admin guard
    bool refused;
    std::shared_ptr<TLSStream> stream;
    Context ctx;
    Context::Registration reg;
    // What closes the connection now: the plain stream, or the WebSocket that took it.
    std::mutex mu;
    std::function<void()> close;
    bool moved = false;  // on the strand: a WebSocket owns the stream
  };

  std::string setupTLS(const TLSIdentity& tls);
  Result<int> listen();
  void accept();
  void admit(tcp::socket sock);
  void release(const Conn& c);
  asio::awaitable<void> serve(std::shared_ptr<Conn> c);
  // Answers one plain-HTTP request with a redirect to the same address over HTTPS and closes.
  asio::awaitable<void> redirectToHTTPS(Conn& c, beast::flat_buffer& buf);
  Response handle(Conn& c, http::request<http::string_body>& breq, bool& upgraded);
  // Runs fn on a thread of its own and resumes the calling coroutine on its strand when fn
  // has returned.
  asio::awaitable<void> onWorker(std::function<void()> fn);
  void reapWorkers(bool all);

  struct Worker {
    std::jthread thread;
    std::atomic<bool> done{false};
  };

  ServeOptions opt_;
  Caps caps_;
  std::shared_ptr<asio::io_context> io_;
  ssl::context tls_;
  std::string tls_error_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  Context conns_ctx_;  // cancelled after the host ended its sessions

  std::mutex mu_;
  std::condition_variable idle_;  // conns_ reached 0
  size_t conns_ = 0;
  size_t refused_conns_ = 0;
  std::map<std::string, size_t> per_peer_;
  std::list<std::unique_ptr<Worker>> workers_;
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
    admit(std::move(sock));
    accept();
  });
}

// On the acceptor's strand.
void Server::admit(tcp::socket sock) {
  std::string peer;
  Endpoints ends;
  {
    error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) {
      if (auto ip = IP::ParseHost(ep.address().to_string())) peer = ip->String();
      ends.peer_port = ep.port();
    }
    auto local = sock.local_endpoint(ec);
    if (!ec) {
      if (auto ip = IP::ParseHost(local.address().to_string())) ends.local = ip->String();
      ends.local_port = local.port();
    }
  }
  bool refused = peer.empty() || (opt_.refuse && opt_.refuse(peer).has_value());
  // This PC itself counts only against the total: whatever runs here could stop the host in
  // easier ways, and its own pages and programs are the ones that open many connections.
  auto ip = IP::ParseHost(peer);
  size_t share = refused                  ? caps_.per_refused
                 : ip && ip->IsLoopback() ? caps_.total
                                          : caps_.per_admitted;
  {
    std::lock_guard lock(mu_);
    size_t& mine = per_peer_[peer];
    bool over = stopping_ || conns_ >= caps_.total || mine >= share ||
                (refused && refused_conns_ >= caps_.refused_total);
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
  auto c = std::make_shared<Conn>(this, std::move(sock), std::move(peer), refused);
  c->ends = ends;
  c->close = [stream = c->stream, ex, weak = std::weak_ptr<Conn>(c)] {
    asio::dispatch(ex, [stream, weak] {
      auto conn = weak.lock();
      if (conn && !conn->moved) beast::get_lowest_layer(*stream).close();
    });
  };
  c->ctx = Context::WithCancel(conns_ctx_);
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
  asio::co_spawn(ex, serve(c), [](std::exception_ptr) {
    // The coroutine catches nothing on purpose: errors arrive as codes; anything else thrown
    // ends just this connection.
  });
}

void Server::release(const Conn& c) {
  std::lock_guard lock(mu_);
  auto it = per_peer_.find(c.peer);
  if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
  --conns_;
  if (c.refused) --refused_conns_;
  if (conns_ == 0) idle_.notify_all();
}

void Server::reapWorkers(bool all) {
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

asio::awaitable<void> Server::onWorker(std::function<void()> fn) {
  reapWorkers(false);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &fn](auto handler) {
        // Started under the lock, so that no reaper sees the worker before it holds its thread.
        std::lock_guard lock(mu_);
        auto& w = workers_.emplace_back(std::make_unique<Worker>());
        Worker* wp = w.get();
        wp->thread = std::jthread([wp, fn = std::move(fn), h = std::move(handler)]() mutable {
          fn();
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
          wp->done = true;
        });
      },
      asio::use_awaitable);
}

asio::awaitable<void> Server::redirectToHTTPS(Conn& c, beast::flat_buffer& buf) {
  auto& low = beast::get_lowest_layer(*c.stream);
  error_code ec;
  auto on_error = asio::redirect_error(asio::use_awaitable, ec);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  co_await http::async_read_header(low, buf, parser, on_error);
  if (!ec && !c.refused) {
    const auto& req = parser.get();
    std::string where(req[http::field::host]);
    if (where.empty()) {
      // HTTP/1.0 without Host: this PC's name for itself, on the port the request came to.
      auto local = low.socket().local_endpoint(ec);
      where = Format("localhost:%d", ec ? opt_.port : int(local.port()));
      ec = {};
    }
    std::string target(req.target());
    if (target.empty() || target[0] != '/') target = "/";
    // Only the host part of Host: a header with a line break never reaches the answer.
    bool clean = where.find_first_of("\r\n/\\ ") == std::string::npos &&
                 target.find_first_of("\r\n") == std::string::npos;
    http::response<http::string_body> out{http::status::moved_permanently, req.version()};
    std::string url = "https://" + where + target;
    if (clean) out.set(http::field::location, url);
    out.set(http::field::content_type, "text/plain; charset=utf-8");
    out.set(http::field::cache_control, "no-store");
    out.body() = clean ? "This host answers only over HTTPS: " + url + "\n"
                       : "This host answers only over HTTPS.\n";
    out.keep_alive(false);
    out.prepare_payload();
    low.expires_after(kWriteLimit);
    co_await http::async_write(low, out, on_error);
  }
  if (!c.moved) low.close();
}

asio::awaitable<void> Server::serve(std::shared_ptr<Conn> c) {
  using Clock = std::chrono::steady_clock;
  auto& stream = *c->stream;
  auto& low = beast::get_lowest_layer(stream);
  error_code ec;
  auto on_error = asio::redirect_error(asio::use_awaitable, ec);

  low.expires_after(kHeaderLimit);
  // A person who typed http:// (or left the scheme out) reaches this port with plain HTTP: the
  // first byte of a TLS connection is a handshake record (22), that of HTTP a letter. The
  // bytes read to tell them apart go to whichever of the two continues.
  beast::flat_buffer first;
  {
    auto n = co_await low.async_read_some(first.prepare(1024), on_error);
    first.commit(n);
  }
  if (ec || first.size() == 0) {
    if (!c->moved) low.close();
    co_return;
  }
  if (static_cast<const unsigned char*>(first.data().data())[0] != 0x16) {
    co_await redirectToHTTPS(*c, first);
    co_return;
  }
  co_await stream.async_handshake(ssl::stream_base::server, first.data(), on_error);
  beast::flat_buffer buf;
  while (!ec) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    auto started = Clock::now();
    low.expires_after(kHeaderLimit);
    co_await http::async_read_header(stream, buf, parser, on_error);
    if (ec) break;
    auto& breq = parser.get();

    Response res;
    bool refused = false;
    if (opt_.refuse) {
      if (auto r = opt_.refuse(c->peer)) {
        res = std::move(*r);
        refused = true;
      }
    }
    if (!refused) {
      if (!parser.is_done()) {
        low.expires_at(started + kRequestLimit);
        co_await http::async_read(stream, buf, parser, on_error);
        if (ec) break;
      }
      low.expires_never();
      bool upgraded = false;
      co_await onWorker([&] { res = handle(*c, breq, upgraded); });
      // The WebSocket owned and closed the connection.
      if (upgraded || res.upgraded) co_return;
    }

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
    // A refused peer hears why and nothing more: its body stays unread.
    out.keep_alive(!refused && breq.keep_alive() && !c->ctx.Done());
    out.prepare_payload();
    low.expires_after(kWriteLimit);
    if (breq.method() == http::verb::head) {
      http::response<http::empty_body> head;
      head.base() = out.base();
      co_await http::async_write(stream, head, on_error);
    } else {
      co_await http::async_write(stream, out, on_error);
    }
    if (!out.keep_alive()) break;
  }
  if (!c->moved) low.close();
}

// On a worker thread; the connection's coroutine waits meanwhile.
Response Server::handle(Conn& c, http::request<http::string_body>& breq, bool& upgraded) {
  auto ex = c.stream->get_executor();
  Request r;
  r.method = std::string(breq.method_string());
  r.target = std::string(breq.target());
  std::string_view target(r.target);
  auto q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  for (const auto& f : breq) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(breq.body());
  r.peer = c.peer;
  r.ends = c.ends;
  r.ctx = c.ctx;
  r.upgrade = [&](const Headers& extra) -> Result<std::shared_ptr<WSConn>> {
    if (upgraded) return Fail("already upgraded");
    if (!websocket::is_upgrade(breq)) return Fail("not a websocket upgrade");
    std::shared_ptr<ServerWS> ws;
    RunOn(ex, [&] {
      ws = NewServerWS(io_, std::move(*c.stream));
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
    return std::shared_ptr<WSConn>(ws);
  };

  auto path = DecodePath(raw_path);
  if (!path || raw_path.empty() || raw_path[0] != '/') return TextError(400, "bad request");
  r.path = std::move(*path);
  return opt_.handler(r);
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
  // Closes every socket; each connection's coroutine then ends, after its handler returned.
  conns_ctx_.Cancel();
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return conns_ == 0; });
  }
  reapWorkers(true);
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
