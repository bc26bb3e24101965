/*
 * Opens outgoing connections for the rest of the application and hides the net client behind the
 * Dialer and WS interfaces. Each WebSocket dial fills a DialOptions, turns the context's deadline
 * into a time limit, and wraps the resulting socket in an adapter that forwards calls to it. The
 * two dials differ in how they prove identity: one pins the peer's TLS fingerprint, the other
 * sends a bearer token. A plain HTTP request with the same kind of token fetches a text body.
 */
#include "app/net_dialer.h"

#include "net/client.h"

namespace orvane::app {
namespace {

// A dialled socket seen through the bridge's interface. The bridge never closes a host
// connection with a handshake: it only drops it, so a normal close is a drop here too.
class Dialed final : public WS {
 public:
  explicit Dialed(std::shared_ptr<net::DialedWS> ws) : ws_(std::move(ws)) {}
  void SetReadLimit(size_t limit) override { ws_->SetReadLimit(limit); }
  Result<std::string> Read(const Context& ctx) override { return ws_->Read(ctx); }
  Result<> Write(std::string_view text, std::chrono::milliseconds limit) override {
    return ws_->Write(text, limit);
  }
  void CloseNormal() override { ws_->Close(); }
  void Close() override { ws_->Close(); }

 private:
  std::shared_ptr<net::DialedWS> ws_;
};

class NetDialer final : public Dialer {
 public:
  Result<std::shared_ptr<WS>> DialPinned(const Context& ctx, const std::string& url,
                                         const std::string& fingerprint) override {
    net::DialOptions opt;
    opt.url = url;
    opt.tls.pin = fingerprint;
    // The caller's context carries the time limit of this dial.
    if (auto deadline = ctx.Deadline()) {
      // The limit is the time left, cut to whole milliseconds: a deadline 1500.9 ms away gives
      // 1500. Without a deadline the limit keeps the DialOptions default.
      opt.limit =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    }
    auto ws = ORV_TRY(net::DialWS(ctx, opt));
    return std::shared_ptr<WS>(std::make_shared<Dialed>(std::move(ws)));
  }

  tl::expected<std::shared_ptr<WS>, DialFailure> DialBearer(const Context& ctx,
                                                            const std::string& url,
                                                            const std::string& token) override {
    net::DialOptions opt;
    opt.url = url;
    opt.headers.Set("Authorization", "Bearer " + token);
    if (auto deadline = ctx.Deadline()) {
      opt.limit =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    }
    auto ws = net::DialWS(ctx, opt);
    if (!ws) {
      // Stays 0 when the error matches none of the listed kinds; the caller still gets the error
      // itself beside it.
      int status = 0;
      for (int s : {400, 401, 403, 404, 500, 502, 503, 504}) {
        if (ws.error().Is(net::StatusKind(s))) status = s;
      }
      return tl::unexpected(DialFailure{ws.error(), status});
    }
    return std::shared_ptr<WS>(std::make_shared<Dialed>(std::move(*ws)));
  }

  Result<std::string> GetBearer(const Context& ctx, const std::string& url,
                                const std::string& token) override {
    net::Request req;
    req.url = url;
    req.headers.Set("Authorization", "Bearer " + token);
    req.limit = std::chrono::seconds(15);
    auto res = ORV_TRY_WRAP(net::Do(ctx, req), "sign-in service");
    // Success is exactly 200: another 2xx answer, such as 204, is an error too.
    if (res.status != 200) return Fail("sign-in service: " + res.StatusText());
    return res.body;
  }
};

}  // namespace

std::shared_ptr<Dialer> NewNetDialer() { return std::make_shared<NetDialer>(); }

}  // namespace orvane::app
