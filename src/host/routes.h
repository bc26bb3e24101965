// host/routes.h: the route table and its matching rules, apart from the handlers.
//
// Patterns as the host registers them: an exact path ("/api/info"), a subtree ending in '/'
// ("/acct/", and "/" for everything), or a prefix followed by exactly one path segment
// ("/api/admin/{action}"). A GET pattern also answers HEAD. When several patterns match, the
// most specific wins (exact, then one segment, then the longest subtree). A path that matches
// some pattern only with another method answers 405 with the allowed methods.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/http.h"

namespace orvane::host {

enum class Guard {
  kFilter,  // the network filter only (every route has it)
  kLocal,   // also only from this PC and its person; a POST needs "X-Orvane: 1"
};

struct Route {
  enum Kind { kExact, kSegment, kSubtree };
  std::string method;  // "GET" or "POST"
  std::string path;    // the exact path, the subtree ("/acct/") or the segment prefix
  Kind kind = kExact;
  Guard guard = Guard::kFilter;
  // param: the matched segment for kSegment routes, empty otherwise.
  std::function<Response(Request&, const std::string& param)> handler;
};

// Whether a request that passed the local-only rule comes from the person at this PC.
using PersonTest = std::function<bool(const Request&)>;

// Routes r through the table (after the network filter has admitted it). A host-controls route
// also needs person to say yes (none: no such test).
Response Dispatch(const std::vector<Route>& table, Request& r, const PersonTest& person = {});

// The path with "." and ".." segments resolved and repeated slashes removed, keeping a final
// slash; always starts with '/'.
std::string CleanPath(std::string_view path);

// The local-only guard: none when the request may pass, otherwise the refusal.
std::optional<Response> LocalOnly(const Request& r);

// The Origin rule of the signalling routes: none when r has no Origin header or its Origin names
// the request's Host, otherwise the 403 refusal.
std::optional<Response> SameOrigin(const Request& r);

}  // namespace orvane::host
