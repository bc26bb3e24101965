#include "host/server.h"

#include "base/format.h"
#include "net/server.h"

namespace orvane::host {
namespace {

net::ServerResponse ToNet(Response res) {
  net::ServerResponse out;
  out.status = res.status;
  for (auto& [k, v] : res.headers.all()) out.headers.Add(k, v);
  out.body = std::move(res.body);
  out.upgraded = res.upgraded;
  return out;
}

// A person who typed http:// (or left the scheme out) reaches this port with plain HTTP: they
// get a redirect to the same address over HTTPS. A refused peer gets nothing.
std::optional<net::ServerResponse> RedirectToHTTPS(const net::ServerRequest& req, int port) {
  if (req.refused) return std::nullopt;
  std::string where = req.headers.Get("Host").value_or("");
  if (where.empty()) {
    // HTTP/1.0 without Host: this PC's name for itself, on the port the request came to.
    where = Format("localhost:%d", req.local_port ? req.local_port : port);
  }
  std::string target =
      !req.target.empty() && req.target[0] == '/' ? req.target : std::string(1, '/');
  // Only the host part of Host: a header with a line break never reaches the answer.
  bool clean = where.find_first_of("\r\n/\\ ") == std::string::npos &&
               target.find_first_of("\r\n") == std::string::npos;
  net::ServerResponse out;
  out.status = 301;
  std::string url = "https://" + where + target;
  if (clean) out.headers.Set("Location", url);
  out.headers.Set("Content-Type", "text/plain; charset=utf-8");
  out.headers.Set("Cache-Control", "no-store");
  out.body = clean ? "This host answers only over HTTPS: " + url + "\n"
                   : "This host answers only over HTTPS.\n";
  return out;
}

Response Handle(const ServeOptions& opt, net::ServerRequest& nr) {
  Request r;
  r.method = std::move(nr.method);
  r.target = std::move(nr.target);
  std::string_view target(r.target);
  auto q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  for (auto& [k, v] : nr.headers.All()) r.headers.Add(k, v);
  r.body = std::move(nr.body);
  r.peer = nr.peer;
  r.ends = Endpoints{nr.peer_port, nr.local, nr.local_port};
  r.ctx = nr.ctx;
  r.upgrade = [&nr](const Headers& extra) -> Result<std::shared_ptr<WSConn>> {
    net::Headers fields;
    for (const auto& [k, v] : extra.all()) fields.Add(k, v);
    return nr.upgrade(fields).map([](auto ws) { return std::shared_ptr<WSConn>(std::move(ws)); });
  };
  auto path = DecodePath(raw_path);
  if (!path || raw_path.empty() || raw_path[0] != '/') return TextError(400, "bad request");
  r.path = std::move(*path);
  Response res = opt.handler(r);
  // A header value with a line break would let whatever put it there write headers of its own
  // (or a second response): such a response is never sent.
  net::Headers check;
  for (const auto& [k, v] : res.headers.all()) check.Add(k, v);
  if (!res.upgraded && net::HeadersBroken(check)) res = TextError(500, "internal error");
  return res;
}

}  // namespace

Result<> ServeHTTPS(const Context& ctx, const TLSIdentity& tls, const ServeOptions& opt) {
  net::ServerOptions so;
  so.port = opt.port;
  so.cert_pem = tls.cert_pem;
  so.key_pem = tls.key_pem;
  so.alpn_http11 = true;
  so.plain_on_tls = [port = opt.port](const net::ServerRequest& r) {
    return RedirectToHTTPS(r, port);
  };
  if (opt.refuse) {
    so.refused = [refuse = opt.refuse](const std::string& peer) {
      return refuse(peer).has_value();
    };
    so.screen = [refuse =
                     opt.refuse](const std::string& peer) -> std::optional<net::ServerResponse> {
      if (auto r = refuse(peer)) return ToNet(std::move(*r));
      return std::nullopt;
    };
  }
  so.max_header_bytes = 64 * 1024;
  so.max_body_bytes = 1 << 20;
  so.head_without_body = true;
  so.stopping = opt.stopping;
  so.ws_read_limit = 16 << 20;
  auto server = net::Server::Listen(std::move(so));
  if (!server) {
    if (server.error().Is(net::kServerTLS)) return Errorf("tls: %s", server.error().message());
    return Errorf("listen on port %d: %s", opt.port, server.error().message());
  }
  if (opt.listening) opt.listening((*server)->Port());
  (*server)->Serve(ctx, [&opt](net::ServerRequest& r) { return ToNet(Handle(opt, r)); });
  return {};
}

}  // namespace orvane::host
