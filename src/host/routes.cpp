/*
 * Turns a request into a call of the best matching route's handler. Host::Handler builds the table
 * once and returns a function that applies the network filter, passes the request to Dispatch and
 * adds two security headers to the answer. Dispatch settles the path first, redirecting an unclean
 * one or a subtree named without its slash; only then does it score the routes and check the
 * winner's guard. Host::Serve gives that function to the HTTPS server, together with the same
 * filter and the start and stop hooks.
 */
#include "host/routes.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/ip.h"
#include "host/host.h"
#include "host/person.h"
#include "host/server.h"
#include "host/static_files.h"

namespace orvane::host {
namespace {

bool MethodMatches(const Route& route, std::string_view method) {
  return route.method == method || (route.method == "GET" && method == "HEAD");
}

// How specifically route matches path; 0 when it does not.
size_t Specificity(const Route& route, std::string_view path, std::string* param) {
  switch (route.kind) {
    case Route::kExact:
      return path == route.path ? 3000000 : 0;
    case Route::kSegment: {
      // The segment must not be empty: the prefix "/api/admin/" alone does not match, nor does
      // "/api/admin/a/b", which has a second slash.
      if (path.size() <= route.path.size() || path.substr(0, route.path.size()) != route.path) {
        return 0;
      }
      std::string_view rest = path.substr(route.path.size());
      if (rest.find('/') != std::string_view::npos) return 0;
      if (param) *param = std::string(rest);
      return 2000000;
    }
    case Route::kSubtree:
      if (path.substr(0, route.path.size()) != route.path) return 0;
      // The length ranks subtrees among themselves: for "/acct/x", "/acct/" scores 1000006 and "/"
      // 1000001, both below a segment or exact match.
      return 1000000 + route.path.size();
  }
  return 0;
}

}  // namespace

// Keeps a stack of segments, so "/a//b/../c/" becomes "/a/c/". A ".." with nothing left to remove
// is ignored, and an empty path gives "/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  if (out.empty()) return "/";
  if (!path.empty() && path.back() == '/') out += '/';
  return out;
}

std::optional<Response> LocalOnly(const Request& r) {
  // A peer that does not parse as an address is refused like one that is not loopback.
  auto ip = IP::ParseHost(r.peer);
  if (!ip || !ip->IsLoopback()) return TextError(403, "host controls work only on this PC");
  // A browser sends a custom header to another origin only after a CORS preflight, so a plain form
  // POST from another site stops here.
  if (r.method == "POST" && r.headers.Get("X-Orvane") != "1") {
    return TextError(403, "missing header");
  }
  return std::nullopt;
}

Response Dispatch(const std::vector<Route>& table, Request& r, const PersonTest& person) {
  std::string query = r.query.empty() ? "" : "?" + r.query;
  std::string clean = CleanPath(r.path);
  // An empty path is redirected here as well, so r.path.back() below has a character to read.
  if (clean != r.path) return Redirect(301, EncodePath(clean) + query);

  // "/acct" names the subtree "/acct/" when nothing is registered under the bare name.
  if (r.path.back() != '/') {
    bool exact = std::any_of(table.begin(), table.end(), [&](const Route& rt) {
      return rt.kind == Route::kExact && rt.path == r.path;
    });
    bool subtree = std::any_of(table.begin(), table.end(), [&](const Route& rt) {
      return rt.kind == Route::kSubtree && rt.path == r.path + "/";
    });
    // The query is kept: "/acct?x=1" goes to "/acct/?x=1".
    if (subtree && !exact) return Redirect(301, EncodePath(r.path) + "/" + query);
  }

  const Route* best = nullptr;
  size_t best_score = 0;
  std::string best_param;
  std::set<std::string> allowed;
  for (const Route& rt : table) {
    std::string param;
    size_t score = Specificity(rt, r.path, &param);
    if (score == 0) continue;
    // Methods are gathered from every route that matches the path, whatever its score. With the
    // host's table, PUT on "/acct/x" answers 405 with "GET, HEAD, POST".
    allowed.insert(rt.method);
    if (rt.method == "GET") allowed.insert("HEAD");
    // Only routes with the right method compete, so a GET on a path registered just for POST falls
    // to a wider GET subtree. On equal scores the earlier route stays.
    if (MethodMatches(rt, r.method) && score > best_score) {
      best = &rt;
      best_score = score;
      best_param = param;
    }
  }
  if (!best) {
    if (allowed.empty()) return TextError(404, "not found");
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    Response res = TextError(405, "method not allowed");
    res.headers.Set("Allow", allow);
    return res;
  }
  // person is asked only after LocalOnly has let the request through.
  if (best->guard == Guard::kLocal) {
    if (auto refused = LocalOnly(r)) return *refused;
    if (person && !person(r)) return TextError(403, kNotThePerson);
  }
  return best->handler(r, best_param);
}

HTTPHandler Host::Handler() {
  using K = Route::Kind;
  auto h = [this](Response (Host::*fn)(Request&)) {
    return [this, fn](Request& r, const std::string&) { return (this->*fn)(r); };
  };
  std::vector<Route> routes = std::vector<Route>{
      {"GET", "/", K::kSubtree, Guard::kFilter,
       [](Request& r, const std::string&) { return ServeFiles(WebFiles(), r); }},
      {"GET", "/ws", K::kExact, Guard::kFilter, h(&Host::serveWS)},
      {"GET", "/api/info", K::kExact, Guard::kFilter,
       [this](Request&, const std::string&) {
         std::lock_guard lock(*Cfg);
         return writeJSON(OrderedJson{{"fingerprint", CertFP},
                                      {"id", Cfg->HostID},
                                      {"mode", Cfg->Mode},
                                      {"name", Cfg->Name}});
       }},
      {"GET", "/support/hub", K::kExact, Guard::kFilter, h(&Host::serveSupportHub)},
      {"GET", "/support/connect", K::kExact, Guard::kFilter, h(&Host::serveSupportConnect)},
      {"GET", "/api/support", K::kExact, Guard::kFilter, h(&Host::serveSupportList)},
      {"GET", "/api/launcher", K::kExact, Guard::kFilter, h(&Host::serveLauncher)},
      {"GET", "/api/lan", K::kExact, Guard::kFilter, h(&Host::serveLAN)},
      {"GET", "/acct/", K::kSubtree, Guard::kFilter, h(&Host::serveAccount)},
      {"POST", "/acct/", K::kSubtree, Guard::kFilter, h(&Host::serveAccount)},
  };
  // The admin API's routes come from its own part (admin_routes.cpp).
  for (Route& r : adminRoutes()) routes.push_back(std::move(r));
  // Copies of the returned function share this one table; being const, it can be read by
  // concurrent requests without a lock.
  auto table = std::make_shared<const std::vector<Route>>(std::move(routes));
  // Person is looked at per request; a host without one serves no host controls at all.
  PersonTest person = [this](const Request& r) { return Person && Person->AtThisPC(r); };

  return [this, table, person](Request& r) -> Response {
    if (!Cfg->Allowed(IP::ParseHost(r.peer))) {
      return TextError(403, "not allowed from this network");
    }
    auto secure = [](Headers& headers) {
      headers.Set("X-Content-Type-Options", "nosniff");
      headers.Set("X-Frame-Options", "DENY");
    };
    if (r.upgrade) {
      // An upgraded connection takes its headers through this call, not from the Response, so they
      // are added here too. inner holds the earlier function, which keeps the new one from calling
      // itself.
      r.upgrade = [inner = r.upgrade, secure](const Headers& extra) {
        Headers headers = extra;
        secure(headers);
        return inner(headers);
      };
    }
    Response res = Dispatch(*table, r, person);
    secure(res.headers);
    return res;
  };
}

Result<> Host::Serve(const Context& ctx, const TLSIdentity& tls) {
  ServeOptions opt;
  {
    // The lock ends with this block: ServeHTTPS runs until ctx ends, and handlers such as
    // "/api/info" need Cfg meanwhile.
    std::lock_guard lock(*Cfg);
    opt.port = Cfg->Port;
  }
  opt.handler = Handler();
  // The handler refuses these too; the server asks earlier, before it reads a request's body.
  opt.refuse = [this](const std::string& peer) -> std::optional<Response> {
    if (Cfg->Allowed(IP::ParseHost(peer))) return std::nullopt;
    return TextError(403, "not allowed from this network");
  };
  opt.listening = [this](int port) {
    // The bound port differs from the configured one when that is 0. It is stored first, so
    // OnListen already finds it set.
    listenPort_ = port;
    if (OnListen) OnListen(port);
  };
  opt.stopping = [this] { EndAll("host stopped"); };
  return ServeHTTPS(ctx, tls, opt);
}

}  // namespace orvane::host
