// The service's HTTP and WebSocket server, plain or over TLS: its routes' view of the shared
// server (net/server.h), with the service's own limits.
#include "net/server.h"
#include "account/http.h"
#include "base/format.h"

namespace orvane::account {
namespace {

// Hosts keep a link open each, so the total is large; one address gets a share that a
// household behind one gateway never reaches. Loopback counts only against the total.
constexpr size_t kMaxConns = 16384;
constexpr size_t kPerAddress = 64;
constexpr size_t kIdleWorkers = 32;
constexpr auto kIdleLimit = std::chrono::seconds(60);

// The routes' socket: the relay passes text and binary messages on as they came.
class ServiceWS final : public WSConn {
 public:
  explicit ServiceWS(std::shared_ptr<net::ServerWS> ws) : ws_(std::move(ws)) {}
  void SetReadLimit(size_t limit) override { ws_->SetReadLimit(limit); }
  Result<Message> Read(const Context& ctx) override {
    return ws_->ReadMessage(ctx).map([](net::ServerWS::Message m) {
      return Message{std::move(m.data), m.text};
    });
  }
  Result<> Write(const Message& m, std::chrono::milliseconds limit) override {
    return ws_->WriteMessage({m.data, m.text}, limit);
  }
  void Close() override { ws_->Close(); }

 private:
  std::shared_ptr<net::ServerWS> ws_;
};

net::ServerResponse Plain(int status, std::string body) {
  net::ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

net::ServerResponse Handle(const ServeOptions& opt, net::ServerRequest& nr) {
  Request r;
  r.method = std::move(nr.method);
  std::string_view target(nr.target);
  auto q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  for (const auto& [k, v] : nr.headers.All()) r.headers.Set(k, v);
  r.body = std::move(nr.body);
  r.peer = nr.peer;
  r.ctx = nr.ctx;
  r.upgrade = [&nr]() -> Result<std::shared_ptr<WSConn>> {
    return nr.upgrade({}).map([](std::shared_ptr<net::ServerWS> ws) {
      return std::shared_ptr<WSConn>(std::make_shared<ServiceWS>(std::move(ws)));
    });
  };
  if (raw_path.empty() || raw_path[0] != '/') return Plain(400, "bad request\n");
  r.path = FormDecode(raw_path);
  Response res = opt.handler(r);
  net::ServerResponse out;
  out.status = res.status;
  for (auto& [k, v] : res.headers.all()) out.headers.Add(k, v);
  out.body = std::move(res.body);
  out.upgraded = res.upgraded;
  if (!out.upgraded && net::HeadersBroken(out.headers)) return Plain(500, "internal error\n");
  return out;
}

}  // namespace

Result<> Serve(const Context& ctx, const ServeOptions& opt) {
  // No address is "every interface" here: the service listens only where it is told to.
  if (opt.address.empty()) return Errorf("listen address %q: Invalid argument", opt.address);
  net::ServerOptions so;
  so.address = opt.address;
  so.port = opt.port;
  so.cert_pem = opt.cert_pem;
  so.key_pem = opt.key_pem;
  so.caps.total = kMaxConns;
  so.caps.per_admitted = kPerAddress;
  so.caps.per_refused = 0;  // a peer without an address is not served
  so.caps.refused_total = 0;
  so.max_header_bytes = 16 * 1024;
  so.max_body_bytes = 64 * 1024;
  so.header_limit = opt.header_limit;
  so.too_large = Plain(413, "request body too large\n");
  so.too_large->headers.Set("Content-Type", "text/plain; charset=utf-8");
  so.drain_too_large = true;
  so.idle_workers = kIdleWorkers;
  // A socket being read that hears nothing for a minute is pinged at half of it and closed at
  // its end: a host's link behind a home router stays open (and a dead one is noticed), where
  // idle connections are otherwise dropped without a word.
  so.ws_idle_ping = kIdleLimit;
  so.ws_read_limit = 1 << 20;
  auto server = net::Server::Listen(std::move(so));
  if (!server) {
    const auto& e = server.error();
    if (e.Is(net::kServerTLS)) return Fail("tls " + e.message());
    if (e.Is(net::kServerAddress)) return Errorf("listen address %q: %s", opt.address, e.message());
    return Errorf("listen on %s port %d: %s", opt.address, opt.port, e.message());
  }
  if (opt.listening) opt.listening((*server)->Port());
  (*server)->Serve(ctx, [&opt](net::ServerRequest& r) { return Handle(opt, r); });
  return {};
}

}  // namespace orvane::account
