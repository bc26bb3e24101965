// The host's client of the sign-in service over the net module's requests and dials.
#include "host/service_client.h"

#include "host/service_wire.h"
#include "net/client.h"

namespace orvane::host {
namespace {

net::Headers ToHeaders(const std::vector<std::pair<std::string, std::string>>& fields) {
  net::Headers h;
  for (const auto& [name, value] : fields) h.Add(name, value);
  return h;
}

// The net client refuses an answer over its cap instead of cutting it; the proxy, which passes
// answers on cut, lets a few times its cut through and cuts here. Beyond that the answer fails.
constexpr size_t kRefuseBeyond = 8;

class NetClient final : public ServiceClient {
 public:
  Result<ServiceAnswer> Do(const Context& ctx, const ServiceRequest& r) override {
    net::Request q;
    q.method = r.method;
    q.url = r.url;
    q.headers = ToHeaders(r.headers);
    q.body = r.body;
    q.limit = kServiceLimit;
    q.max_body = r.answer_limit * kRefuseBeyond;
    auto a = net::Do(ctx, q);
    if (!a) return Fail(a.error());
    ServiceAnswer out;
    out.status = a->status;
    out.status_text = a->StatusText();
    out.body = std::move(a->body);
    if (out.body.size() > r.answer_limit) {
      out.body.resize(r.answer_limit);
      out.truncated = true;
    }
    return out;
  }
  Result<std::shared_ptr<WSConn>> Dial(
      const Context& ctx, const std::string& url,
      const std::vector<std::pair<std::string, std::string>>& headers,
      std::chrono::milliseconds open_limit) override {
    net::DialOptions opt;
    opt.url = url;
    opt.headers = ToHeaders(headers);
    opt.limit = open_limit;
    auto ws = net::DialWS(ctx, opt);
    if (!ws) return Fail(ws.error());
    return std::shared_ptr<WSConn>(std::move(*ws));
  }
};

}  // namespace

std::unique_ptr<ServiceClient> NewServiceClient() { return std::make_unique<NetClient>(); }

}  // namespace orvane::host
