/*
 * Serves HTTP requests by adapting the shared net::Server to LocalHandler. Listen binds the
 * loopback address and wraps the server; Serve then runs each request through Handle, which splits
 * and decodes the target, calls the handler and copies its answer back. An upgrade reaches the
 * handler as a function on the request and yields a LocalWS, so handlers see only the WS
 * interface. QueryValue shares the percent decoding, with '+' read as a space only there.
 */
#include "app/local_server.h"

#include <limits>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "net/server.h"

namespace orvane::app {
namespace {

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
      // Both digits must be present: "%4" gives none, while "%41" gives 4 * 16 + 1 = 65, the
      // letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      // Steps over the two digits, so decoded text is not decoded again: "%2541" becomes "%41".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The window's socket over the shared server's: any message reads as text bytes.
class LocalWS final : public WS {
 public:
  explicit LocalWS(std::shared_ptr<net::ServerWS> ws) : ws_(std::move(ws)) {}
  void SetReadLimit(size_t limit) override { ws_->SetReadLimit(limit); }
  Result<std::string> Read(const Context& ctx) override {
    auto m = ws_->ReadMessage(ctx);
    if (!m && m.error().Is(net::kTooBig)) return Fail("message too big");
    if (!m) return tl::unexpected(m.error());
    return std::move(m->data);
  }
  Result<> Write(std::string_view text, std::chrono::milliseconds limit) override {
    return ws_->Write(text, limit);
  }
  void CloseNormal() override { ws_->CloseNormal(); }
  void Close() override { ws_->Close(); }

 private:
  std::shared_ptr<net::ServerWS> ws_;
};

net::ServerResponse Simple(int status, std::string_view text) {
  net::ServerResponse r;
  r.status = status;
  r.headers.Add("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text) + "\n";
  return r;
}

net::ServerResponse Handle(const LocalHandler& handler, net::ServerRequest& nr) {
  LocalRequest r;
  r.method = std::move(nr.method);
  r.target = std::move(nr.target);
  for (const auto& [k, v] : nr.headers.All()) r.headers.emplace_back(k, v);
  r.body = std::move(nr.body);
  // target and raw_path are views into r.target, which must stay unchanged until the path has been
  // checked.
  std::string_view target = r.target;
  size_t q = target.find('?');
  // Split before decoding, so that an escaped "%3F" stays part of the path. Without a '?', q is
  // npos and substr takes the whole target.
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  auto path = Unescape(raw_path, false);
  // The leading slash is looked for in the raw text, so "%2Fa" is refused although it decodes to
  // "/a"; a path with a decoded NUL ("%00") is refused too.
  if (!path || raw_path.empty() || raw_path[0] != '/' || path->find('\0') != std::string::npos) {
    return Simple(400, "bad request");
  }
  r.path = std::move(*path);
  // Holds nr by reference, so it may be called only while the handler runs.
  r.upgrade = [&nr]() -> Result<std::shared_ptr<WS>> {
    return nr.upgrade({}).map([](std::shared_ptr<net::ServerWS> ws) {
      return std::shared_ptr<WS>(std::make_shared<LocalWS>(std::move(ws)));
    });
  };
  LocalResponse res = handler(r);
  net::ServerResponse out;
  out.status = res.status;
  for (auto& [k, v] : res.headers) out.headers.Add(k, v);
  out.body = std::move(res.body);
  out.upgraded = res.upgraded;
  return out;
}

class Server final : public LocalServer {
 public:
  explicit Server(std::unique_ptr<net::Server> server) : server_(std::move(server)) {}
  int Port() const override { return server_->Port(); }
  void Serve(const Context& ctx, LocalHandler handler) override {
    // One handler serves all requests, which run on threads of their own, so it must bear
    // concurrent calls.
    server_->Serve(ctx, [h = std::move(handler)](net::ServerRequest& r) { return Handle(h, r); });
  }

 private:
  std::unique_ptr<net::Server> server_;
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
    // A key with a malformed escape is skipped; the first key that matches decides, even when its
    // value is malformed and gives "".
    if (!k || *k != key) continue;
    // Needed for a key without '=': npos + 1 wraps to 0, and the next line would return the key as
    // its own value.
    if (eq == std::string_view::npos) return "";
    auto v = Unescape(part.substr(eq + 1), true);
    return v ? *v : "";
  }
  return "";
}

Result<std::unique_ptr<LocalServer>> LocalServer::Listen(int port) {
  constexpr size_t kNoCap = std::numeric_limits<size_t>::max();
  net::ServerOptions so;
  so.address = "127.0.0.1";
  so.port = port;
  so.caps = {kNoCap, kNoCap, kNoCap, kNoCap, false};  // only this PC reaches it
  so.max_header_bytes = 8 * 1024;
  so.max_body_bytes = 64 << 10;
  so.too_large = Simple(413, "request too large");
  so.io_threads = 2;
  so.ws_close_shutdown = true;
  auto server = net::Server::Listen(std::move(so));
  if (!server) {
    return Errorf("listen on 127.0.0.1:%d: %s", port, ErrorText(server.error().message()));
  }
  return std::unique_ptr<LocalServer>(std::make_unique<Server>(std::move(*server)));
}

}  // namespace orvane::app
