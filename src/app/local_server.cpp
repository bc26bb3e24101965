#include "app/local_server.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "app/ws_beast.h"
#include "base/format.h"
#include "base/strings.h"

namespace orvane::app {
namespace {

using namespace orvane::net;
using wsio::Await;
using wsio::RunOn;

constexpr auto kHeaderLimit = std::chrono::seconds(10);
constexpr auto kRequestLimit = std::chrono::seconds(20);
constexpr auto kWriteLimit = std::chrono::seconds(10);
constexpr size_t kBodyLimit = 64 << 10;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; none when one is malformed.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

using PlainWS = wsio::BeastWS<beast::tcp_stream>;

class Server final : public LocalServer {
 public:
  Server() : io_(std::make_shared<asio::io_context>()), acceptor_(asio::make_strand(*io_)) {}

  Result<> listen(int port) {
    error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), uint16_t(port));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Errorf("listen on 127.0.0.1:%d: %s", port, ErrorText(ec.message()));
    port_ = acceptor_.local_endpoint(ec).port();
    return {};
  }

  int Port() const override { return port_; }

  void Serve(const Context& ctx, LocalHandler handler) override {
    handler_ = std::move(handler);
    auto work = asio::make_work_guard(*io_);
    std::vector<std::jthread> pool;
    for (int i = 0; i < 2; ++i) pool.emplace_back([io = io_] { io->run(); });

    auto stop = ctx.OnCancel([this] {
      RunOn(acceptor_.get_executor(), [this] {
        error_code ignored;
        acceptor_.close(ignored);
      });
    });
    for (;;) {
      tcp::socket sock(asio::make_strand(*io_));
      error_code ec = Await(acceptor_.get_executor(),
                            [&](auto h) { acceptor_.async_accept(sock, std::move(h)); });
      if (ctx.Done() || !acceptor_.is_open()) break;
      if (ec) continue;
      admit(std::move(sock));
    }
    // Closes every connection; each thread then ends once its handler has returned.
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& w : conns_) w->conn->closeNow();
    }
    reap(true);
    work.reset();
    io_->stop();
    pool.clear();
    // Closes still posted run now, while their sockets' service is alive.
    io_->restart();
    io_->poll();
  }

 private:
  // One accepted connection; shared with the close that ctx's end posts to its strand, which
  // may run after the connection's thread has finished with it.
  struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    std::mutex mu;
    std::shared_ptr<WS> ws;  // once the connection became a WebSocket
    bool closed = false;

    void closeNow() {
      std::shared_ptr<WS> w;
      {
        std::lock_guard lock(mu);
        closed = true;
        w = ws;
      }
      if (w) {
        w->Close();
        return;
      }
      asio::post(stream.get_executor(), [self = shared_from_this()] {
        error_code ignored;
        self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        self->stream.close();
      });
    }
  };
  struct Worker {
    std::shared_ptr<Conn> conn;
    std::jthread thread;
    std::atomic<bool> done{false};
  };

  void admit(tcp::socket sock) {
    reap(false);
    std::lock_guard lock(mu_);
    if (stopping_) return;
    auto& w = conns_.emplace_back(std::make_unique<Worker>());
    Worker* wp = w.get();
    wp->conn = std::make_shared<Conn>(std::move(sock));
    wp->thread = std::jthread([this, wp] {
      serve(*wp->conn);
      wp->done = true;
    });
  }

  void reap(bool all) {
    std::list<std::unique_ptr<Worker>> gone;
    {
      std::lock_guard lock(mu_);
      for (auto it = conns_.begin(); it != conns_.end();) {
        if (all || (*it)->done) {
          gone.push_back(std::move(*it));
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
    }
    gone.clear();  // joins
  }

  // On the connection's own thread.
  void serve(Conn& c) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      c.stream.expires_after(kHeaderLimit);
      error_code ec = Await(c.stream.get_executor(), [&](auto h) {
        http::async_read_header(c.stream, buf, parser, std::move(h));
      });
      if (ec) break;
      c.stream.expires_after(kRequestLimit - kHeaderLimit);
      ec = Await(c.stream.get_executor(),
                 [&](auto h) { http::async_read(c.stream, buf, parser, std::move(h)); });
      if (ec == http::error::body_limit) {
        write(c, simple(413, "request too large"), false);
        break;
      }
      if (ec) break;
      c.stream.expires_never();
      auto breq = parser.release();
      bool keep = breq.keep_alive();
      bool upgraded = false;
      LocalResponse res = handle(c, breq, upgraded);
      if (upgraded || res.upgraded) return;  // the WebSocket owns the stream now
      if (!write(c, res, keep) || !keep) break;
    }
    error_code ignored;
    RunOn(c.stream.get_executor(), [&] {
      c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      c.stream.close();
    });
  }

  static LocalResponse simple(int status, std::string_view text) {
    LocalResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::string(text) + "\n";
    return r;
  }

  bool write(Conn& c, const LocalResponse& res, bool keep) {
    http::response<http::string_body> out;
    out.result(unsigned(res.status));
    out.version(11);
    for (const auto& [k, v] : res.headers) out.insert(k, v);
    out.body() = res.body;
    out.keep_alive(keep);
    out.prepare_payload();
    c.stream.expires_after(kWriteLimit);
    error_code ec =
        Await(c.stream.get_executor(), [&](auto h) { http::async_write(c.stream, out, h); });
    c.stream.expires_never();
    return !ec;
  }

  LocalResponse handle(Conn& c, http::request<http::string_body>& breq, bool& upgraded) {
    LocalRequest r;
    r.method = std::string(breq.method_string());
    r.target = std::string(breq.target());
    for (const auto& f : breq) r.headers.emplace_back(f.name_string(), f.value());
    r.body = std::move(breq.body());
    std::string_view target = r.target;
    size_t q = target.find('?');
    std::string_view raw_path = target.substr(0, q);
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    auto path = Unescape(raw_path, false);
    if (!path || raw_path.empty() || raw_path[0] != '/' || path->find('\0') != std::string::npos) {
      return simple(400, "bad request");
    }
    r.path = std::move(*path);
    r.upgrade = [this, &c, &breq, &upgraded]() -> Result<std::shared_ptr<WS>> {
      if (!websocket::is_upgrade(breq)) return Fail("not a websocket upgrade");
      std::shared_ptr<PlainWS> ws;
      RunOn(c.stream.get_executor(),
            [&] { ws = std::make_shared<PlainWS>(io_, std::move(c.stream)); });
      bool closed;
      {
        std::lock_guard lock(c.mu);
        c.ws = ws;
        closed = c.closed;
      }
      upgraded = true;
      if (closed) ws->Close();
      ws->stream().set_option(
          websocket::stream_base::timeout{kHeaderLimit, websocket::stream_base::none(), false});
      error_code ec = Await(ws->stream().get_executor(),
                            [&](auto h) { ws->stream().async_accept(breq, std::move(h)); });
      if (ec) {
        ws->Close();
        return Errorf("websocket handshake: %s", ec.message());
      }
      return std::shared_ptr<WS>(ws);
    };
    return handler_(r);
  }

  std::shared_ptr<asio::io_context> io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  LocalHandler handler_;
  std::mutex mu_;
  bool stopping_ = false;
  std::list<std::unique_ptr<Worker>> conns_;
};

}  // namespace

std::string LocalRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> LocalRequest::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = part.find('=');
    auto k = Unescape(part.substr(0, eq), true);
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) return "";
    auto v = Unescape(part.substr(eq + 1), true);
    return v ? *v : "";
  }
  return "";
}

Result<std::unique_ptr<LocalServer>> LocalServer::Listen(int port) {
  auto s = std::make_unique<Server>();
  ORV_TRY(s->listen(port));
  return std::unique_ptr<LocalServer>(std::move(s));
}

}  // namespace orvane::app
