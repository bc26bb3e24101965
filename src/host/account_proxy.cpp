// /acct/: the browser page's account requests, forwarded to the sign-in service, so that a
// browser that can reach only this host can still sign in.
#include "host/account_state.h"
#include "host/service_wire.h"

namespace orvane::host {
namespace {

Response JSONText(int status, std::string text) {
  Response res;
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.body = std::move(text);
  return res;
}

}  // namespace

Response Host::serveAccount(Request& r) {
  auto path = ProxiedPath(r.path);
  if (!path) return TextError(404, "404 page not found");
  auto [service, allowed] = accountService();
  if (!allowed) return JSONText(503, std::string(R"({"error":")") + kLocalOnlyRefusal + "\"}");

  ServiceRequest q;
  q.method = r.method;
  q.url = service + *path + "?" + r.query;
  q.body = r.body.substr(0, kProxyRequestLimit);
  q.headers = {{"Content-Type", "application/json"}};
  if (r.headers.Has("Authorization"))
    q.headers.emplace_back("Authorization", r.headers.Get("Authorization"));
  q.headers.emplace_back("X-Real-IP", r.peer);
  q.answer_limit = kProxyAnswerLimit;
  auto a = accountLink().client->Do(r.ctx, q);
  if (!a) return JSONText(502, R"({"error":"sign-in service not reachable"})");
  return JSONText(a->status, std::move(a->body));
}

}  // namespace orvane::host
