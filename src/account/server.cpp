// The service's HTTP and WebSocket server, plain or over TLS: the one file of the service that
// holds Boost.Asio and Beast (they are slow to compile). Built like the host's server (Asio
// coroutines for connections, a thread per handler call), but generic over the stream, since
// the service speaks plain HTTP on loopback by default.
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "account/http.h"
#include "base/asio.h"
#include "base/format.h"
#include "base/ip.h"

namespace orvane::account {
namespace {

using namespace orvane::net;

using PlainStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;

constexpr auto kHeaderLimit = std::chrono::seconds(10);
constexpr auto kRequestLimit = std::chrono::seconds(20);
constexpr auto kWriteLimit = std::chrono::seconds(10);
constexpr auto kIdleLimit = std::chrono::seconds(60);
constexpr uint32_t kMaxHeaderBytes = 16 * 1024;
constexpr uint64_t kMaxBodyBytes = 64 * 1024;
// Hosts keep a link open each, so the total is large; one address gets a share that a
// household behind one gateway never reaches. Loopback counts only against the total.
constexpr size_t kMaxConns = 16384;
constexpr size_t kPerAddress = 64;
constexpr size_t kIdleWorkers = 32;

template <class Executor, class Start>
error_code Await(const Executor& ex, Start&& start) {
  auto done = std::make_shared<std::promise<error_code>>();
  auto f = done->get_future();
  asio::dispatch(
      ex, [&start, done] { start([done](error_code ec, auto&&...) { done->set_value(ec); }); });
  return f.get();
}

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

// A WebSocket over an accepted stream. All stream operations run on the connection's strand;
// the calling task blocks on their completion.
template <class Stream>
class BeastWS final : public WSConn, public std::enable_shared_from_this<BeastWS<Stream>> {
 public:
  BeastWS(std::shared_ptr<asio::io_context> io, Stream&& s)
      : io_(std::move(io)), ws_(std::move(s)) {
    ws_.read_message_max(0);
  }

  error_code Accept(const http::request<http::string_body>& req) {
    beast::get_lowest_layer(ws_).expires_never();
    // A socket being read that hears nothing for a minute is pinged at half of it and closed
    // at its end: a host's link behind a home router stays open (and a dead one is noticed),
    // where idle connections are otherwise dropped without a word.
    ws_.set_option(websocket::stream_base::timeout{kHeaderLimit, kIdleLimit, true});
    return Await(ws_.get_executor(), [&](auto h) { ws_.async_accept(req, std::move(h)); });
  }

  void SetReadLimit(size_t limit) override {
    RunOn(ws_.get_executor(), [&] { limit_ = limit; });
  }

  Result<Message> Read(const Context& ctx) override {
    if (closed_) return Fail("connection closed");
    auto st = std::make_shared<ReadState>();
    auto f = st->done.get_future();
    auto self = this->shared_from_this();
    asio::dispatch(ws_.get_executor(), [self, st] {
      st->limit = self->limit_;
      self->readSome(st);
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
    return Message{beast::buffers_to_string(st->buf.data()), st->text};
  }

  Result<> Write(const Message& m, std::chrono::milliseconds limit) override {
    if (closed_) return Fail("connection closed");
    struct State {
      explicit State(const typename WS::executor_type& ex) : timer(ex) {}
      std::string data;
      asio::steady_timer timer;
      std::promise<error_code> done;
    };
    auto st = std::make_shared<State>(ws_.get_executor());
    st->data = m.data;
    auto f = st->done.get_future();
    auto self = this->shared_from_this();
    bool text = m.text;
    asio::dispatch(ws_.get_executor(), [self, st, limit, text] {
      st->timer.expires_after(limit);
      st->timer.async_wait([self](error_code ec) {
        if (!ec) self->closeNow();
      });
      self->ws_.text(text);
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
    auto self = this->shared_from_this();
    asio::dispatch(ws_.get_executor(), [self] { self->closeNow(); });
  }

 private:
  using WS = websocket::stream<Stream>;
  struct ReadState {
    beast::flat_buffer buf;
    size_t limit = 0;
    std::promise<error_code> done;
    bool text = false;
  };

  void readSome(const std::shared_ptr<ReadState>& st) {
    size_t room = st->limit + 1 - st->buf.size();
    ws_.async_read_some(st->buf, room,
                        [self = this->shared_from_this(), st](error_code ec, size_t) {
                          if (ec) {
                            st->done.set_value(ec);
                          } else if (st->buf.size() > st->limit) {
                            self->closeNow();
                            st->done.set_value(websocket::error::message_too_big);
                          } else if (!self->ws_.is_message_done()) {
                            self->readSome(st);
                          } else {
                            st->text = self->ws_.got_text();
                            st->done.set_value(error_code{});
                          }
                        });
  }

  void closeNow() {
    closed_ = true;
    beast::get_lowest_layer(ws_).close();
  }

  std::shared_ptr<asio::io_context> io_;
  WS ws_;
  std::atomic<bool> closed_{false};
  size_t limit_ = 1 << 20;
};

class Server {
 public:
  explicit Server(const ServeOptions& opt)
      : opt_(opt),
        io_(std::make_shared<asio::io_context>()),
        tls_(ssl::context::tls_server),
        acceptor_(asio::make_strand(*io_)),
        retry_(acceptor_.get_executor()) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      max_conns_ = std::clamp<size_t>(size_t(lim.rlim_cur / 2), 64, kMaxConns);
    }
  }

  Result<> Run(const Context& ctx);

 private:
  struct Conn {
    Conn(Server* s, std::string p) : server(s), peer(std::move(p)) {}
    ~Conn() { server->release(*this); }
    Server* server;
    std::string peer;
    Context ctx;
    Context::Registration reg;
    std::mutex mu;
    std::function<void()> close;
    bool moved = false;  // on the strand: a WebSocket owns the stream
  };

  Result<> setupTLS();
  Result<int> listen();
  void accept();
  void admit(tcp::socket sock);
  void release(const Conn& c);
  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<Conn> c, std::shared_ptr<Stream> stream);
  template <class Stream>
  Response handle(Conn& c, std::shared_ptr<Stream>& stream, http::request<http::string_body>& breq,
                  bool& upgraded);
  asio::awaitable<void> onWorker(std::function<void()> fn);
  void submit(std::function<void()> task);
  void reapWorkers(bool all);

  struct Worker {
    std::jthread thread;
    std::atomic<bool> done{false};
  };

  ServeOptions opt_;
  bool tls_on_ = false;
  size_t max_conns_ = kMaxConns;
  std::shared_ptr<asio::io_context> io_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  Context conns_ctx_;

  std::mutex mu_;
  std::condition_variable idle_;
  size_t conns_ = 0;
  std::map<std::string, size_t> per_peer_;
  std::list<std::unique_ptr<Worker>> workers_;
  std::deque<std::function<void()>> tasks_;
  std::condition_variable work_cv_;
  size_t idle_workers_ = 0;
  bool pool_stop_ = false;
  bool stopping_ = false;
};

Result<> Server::setupTLS() {
  tls_on_ = !opt_.cert_pem.empty() && !opt_.key_pem.empty();
  if (!tls_on_) return {};
  SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
  tls_.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  error_code ec;
  tls_.use_certificate_chain(asio::buffer(opt_.cert_pem), ec);
  if (ec) return Errorf("tls certificate: %s", ec.message());
  tls_.use_private_key(asio::buffer(opt_.key_pem), ssl::context::pem, ec);
  if (ec) return Errorf("tls key: %s", ec.message());
  return {};
}

Result<int> Server::listen() {
  error_code ec;
  auto addr = asio::ip::make_address(opt_.address, ec);
  if (ec) return Errorf("listen address %q: %s", opt_.address, ec.message());
  tcp::endpoint ep(addr, static_cast<unsigned short>(opt_.port));
  acceptor_.open(ep.protocol(), ec);
  if (!ec && addr.is_v6() && addr.to_v6().is_unspecified()) {
    acceptor_.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen on %s port %d: %s", opt_.address, opt_.port, ec.message());
  return int(acceptor_.local_endpoint(ec).port());
}

void Server::accept() {
  acceptor_.async_accept(asio::make_strand(*io_), [this](error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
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

void Server::admit(tcp::socket sock) {
  std::string peer;
  {
    error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) {
      if (auto ip = IP::ParseHost(ep.address().to_string())) peer = ip->String();
    }
  }
  auto ip = IP::ParseHost(peer);
  size_t share = ip && ip->IsLoopback() ? max_conns_ : kPerAddress;
  {
    std::lock_guard lock(mu_);
    size_t& mine = per_peer_[peer];
    if (peer.empty() || stopping_ || conns_ >= max_conns_ || mine >= share) {
      if (mine == 0) per_peer_.erase(peer);
      error_code ignored;
      sock.close(ignored);
      return;
    }
    ++mine;
    ++conns_;
  }
  auto ex = sock.get_executor();
  auto c = std::make_shared<Conn>(this, std::move(peer));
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
    asio::co_spawn(ex, serve(c, stream), [](std::exception_ptr) {});
  };
  if (tls_on_) {
    spawn(std::make_shared<TLSStream>(std::move(sock), tls_));
  } else {
    spawn(std::make_shared<PlainStream>(std::move(sock)));
  }
}

void Server::release(const Conn& c) {
  std::lock_guard lock(mu_);
  auto it = per_peer_.find(c.peer);
  if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
  --conns_;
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
  finished.clear();
}

// Handler threads are kept for the next request once done: starting a thread costs more than
// a short handler (a heartbeat) itself. A request takes an idle thread or starts one, so a
// handler that blocks (the relay's, for a socket's life) never holds another up; at most
// kIdleWorkers wait idle, the rest end and are joined by the next request.
void Server::submit(std::function<void()> task) {
  reapWorkers(false);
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
      if (pool_stop_ || idle_workers_ >= kIdleWorkers) break;
      ++idle_workers_;
    }
    wp->done = true;
  });
}

asio::awaitable<void> Server::onWorker(std::function<void()> fn) {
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

template <class Stream>
asio::awaitable<void> Server::serve(std::shared_ptr<Conn> c, std::shared_ptr<Stream> stream) {
  using Clock = std::chrono::steady_clock;
  auto& low = beast::get_lowest_layer(*stream);
  error_code ec;
  auto on_error = asio::redirect_error(asio::use_awaitable, ec);
  if constexpr (std::is_same_v<Stream, TLSStream>) {
    low.expires_after(opt_.header_limit);
    co_await stream->async_handshake(ssl::stream_base::server, on_error);
  }
  beast::flat_buffer buf;
  while (!ec) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    auto started = Clock::now();
    low.expires_after(opt_.header_limit);
    co_await http::async_read_header(*stream, buf, parser, on_error);
    if (!ec && !parser.is_done()) {
      low.expires_at(started + opt_.header_limit + (kRequestLimit - kHeaderLimit));
      co_await http::async_read(*stream, buf, parser, on_error);
    }
    {
      // A declared length over the limit fails the header already, a chunked body on the way.
      if (ec == http::error::body_limit) {
        // Answered, so that the caller hears why; the rest of the body stays unread.
        http::response<http::string_body> out{http::status::payload_too_large, 11};
        out.set(http::field::content_type, "text/plain; charset=utf-8");
        out.body() = "request body too large\n";
        out.keep_alive(false);
        out.prepare_payload();
        low.expires_after(kWriteLimit);
        error_code ignored;
        co_await http::async_write(*stream, out,
                                   asio::redirect_error(asio::use_awaitable, ignored));
        // Closing with the body unread would reset the connection and could take the answer
        // with it: read a little more of what the client still sends, then close.
        low.socket().shutdown(tcp::socket::shutdown_send, ignored);
        low.expires_after(std::chrono::seconds(2));
        char sink[16384];
        for (size_t drained = 0; !ignored && drained < (4u << 20);) {
          drained += co_await low.async_read_some(
              asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ignored));
        }
        break;
      }
      if (ec) break;
    }
    auto& breq = parser.get();
    low.expires_never();
    Response res;
    bool upgraded = false;
    co_await onWorker([&] { res = handle(*c, stream, breq, upgraded); });
    if (upgraded || res.upgraded) co_return;

    bool broken = std::any_of(res.headers.all().begin(), res.headers.all().end(), [](auto& f) {
      return f.first.find_first_of("\r\n: ") != std::string::npos ||
             f.second.find_first_of("\r\n") != std::string::npos;
    });
    if (broken) {
      res = Response{500};
      res.body = "internal error\n";
    }
    http::response<http::string_body> out{http::status(res.status), breq.version()};
    for (const auto& [k, v] : res.headers.all()) out.insert(k, v);
    out.body() = std::move(res.body);
    out.keep_alive(breq.keep_alive() && !c->ctx.Done());
    out.prepare_payload();
    low.expires_after(kWriteLimit);
    co_await http::async_write(*stream, out, on_error);
    if (!out.keep_alive()) break;
  }
  if (!c->moved) low.close();
}

template <class Stream>
Response Server::handle(Conn& c, std::shared_ptr<Stream>& stream,
                        http::request<http::string_body>& breq, bool& upgraded) {
  auto ex = stream->get_executor();
  Request r;
  r.method = std::string(breq.method_string());
  std::string target_text(breq.target());
  std::string_view target(target_text);
  auto q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  for (const auto& f : breq) r.headers.Set(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(breq.body());
  r.peer = c.peer;
  r.ctx = c.ctx;
  r.upgrade = [&]() -> Result<std::shared_ptr<WSConn>> {
    if (upgraded) return Fail("already upgraded");
    if (!websocket::is_upgrade(breq)) return Fail("not a websocket upgrade");
    std::shared_ptr<BeastWS<Stream>> ws;
    RunOn(ex, [&] {
      ws = std::make_shared<BeastWS<Stream>>(io_, std::move(*stream));
      c.moved = true;
    });
    {
      std::lock_guard lock(c.mu);
      c.close = [ws] { ws->Close(); };
    }
    upgraded = true;
    if (c.ctx.Done()) ws->Close();
    if (error_code ec = ws->Accept(breq)) {
      ws->Close();
      return Errorf("websocket handshake: %s", ec.message());
    }
    return std::shared_ptr<WSConn>(ws);
  };
  if (raw_path.empty() || raw_path[0] != '/') {
    Response bad{400};
    bad.body = "bad request\n";
    return bad;
  }
  r.path = FormDecode(raw_path);
  return opt_.handler(r);
}

Result<> Server::Run(const Context& ctx) {
  ORV_TRY(setupTLS());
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
  return {};
}

}  // namespace

Result<> Serve(const Context& ctx, const ServeOptions& opt) {
  Server server(opt);
  return server.Run(ctx);
}

}  // namespace orvane::account
