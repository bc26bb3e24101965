// The route table behind the network filter, called as the server calls it.
#include "host/routes.h"

#include <gtest/gtest.h>

#include "host/person.h"
#include "host/static_files.h"
#include "host/test_host.h"

namespace orvane::host {
namespace {

using testing::TestHost;

// An empty body or header means "not checked", not "must be empty": {405, "", "Allow: GET, HEAD"}
// accepts whatever body comes with the 405.
struct Answer {
  int status;
  std::string body;    // checked when non-empty
  std::string header;  // "Name: value" checked when non-empty
};

// Builds the request by hand and runs the handler directly, with no socket, TLS or HTTP parsing
// between. The path therefore arrives exactly as written: nothing percent-decodes it or splits off
// a query, so a "?" in it would stay part of the path.
Response Call(Host& h, const std::string& method, const std::string& path, const std::string& peer,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = method;
  r.path = path;
  r.target = path;
  r.peer = peer;
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return h.Handler()(r);
}

// The person at this PC, whoever sends: these requests come from no socket to look up.
class AnyPerson final : public PersonCheck {
 public:
  bool AtThisPC(const Request&) override { return true; }
};

TEST(Routes, FilterGuardAndMethodsAnswerExactly) {
  TestHost t;
  t.host->Person = std::make_shared<AnyPerson>();
  struct Case {
    std::string method, path, peer;
    std::vector<std::pair<std::string, std::string>> headers;
    Answer want;
  } cases[] = {
      // The network filter comes before any route, also for paths that do not exist.
      {"GET", "/", "8.8.8.8", {}, {403, "not allowed from this network\n"}},
      {"GET", "/no/such/file", "2001:db8::1", {}, {403, "not allowed from this network\n"}},
      {"GET", "/api/admin/state", "203.0.113.9", {}, {403, "not allowed from this network\n"}},
      {"GET", "/", "100.64.0.1", {}, {403, "not allowed from this network\n"}},  // local mode
      {"GET", "/", "", {}, {403, "not allowed from this network\n"}},
      {"GET", "/", "192.168.1.20", {}, {200, "", "Cache-Control: no-cache"}},
      {"GET", "/", "fe80::1", {}, {200, "", "X-Frame-Options: DENY"}},
      // Host controls only on this PC; a POST needs exactly "X-Orvane: 1".
      {"GET",
       "/api/admin/state",
       "192.168.1.20",
       {},
       {403, "host controls work only on this PC\n"}},
      {"POST",
       "/api/admin/pause",
       "10.0.0.7",
       {{"X-Orvane", "1"}},
       {403, "host controls work only on this PC\n"}},
      {"POST", "/api/admin/pause", "127.0.0.1", {}, {403, "missing header\n"}},
      {"POST", "/api/admin/pause", "127.0.0.1", {{"X-Orvane", "true"}}, {403, "missing header\n"}},
      {"POST", "/api/admin/nosuch", "127.0.0.1", {{"x-orvane", "1"}}, {404, "unknown action\n"}},
      {"GET", "/api/admin/state", "::1", {}, {200, "", "Content-Type: application/json"}},
      {"GET", "/api/admin/state", "127.0.0.1", {}, {200, "", "X-Content-Type-Options: nosniff"}},
      // Known paths with other methods.
      {"PUT", "/api/info", "127.0.0.1", {}, {405, "", "Allow: GET, HEAD"}},
      {"POST", "/api/admin/state", "127.0.0.1", {{"X-Orvane", "1"}}, {404, "unknown action\n"}},
      {"DELETE", "/acct/api/me", "127.0.0.1", {}, {405, "", "Allow: GET, HEAD, POST"}},
      {"PUT", "/api/admin/pause", "127.0.0.1", {}, {405, "", "Allow: GET, HEAD, POST"}},
      {"POST", "/index.html", "127.0.0.1", {}, {405, "", "Allow: GET, HEAD"}},
      {"HEAD", "/api/info", "127.0.0.1", {}, {200, "", "Content-Type: application/json"}},
      // The file server.
      {"GET", "/index.html", "127.0.0.1", {}, {301, "", "Location: ./"}},
      {"GET", "/missing.js", "127.0.0.1", {}, {404, "not found\n"}},
      {"GET", "/../../etc/passwd", "127.0.0.1", {}, {301, "", "Location: /etc/passwd"}},
      {"GET", "/etc/passwd", "127.0.0.1", {}, {404, "not found\n"}},
      {"GET", "//index.html", "127.0.0.1", {}, {301, "", "Location: /index.html"}},
      {"GET", "/acct", "127.0.0.1", {}, {301, "", "Location: /acct/"}},
      // Routes whose features come later are in place.
      {"GET", "/api/lan", "127.0.0.1", {}, {200, "[]\n"}},
      {"GET", "/support/hub", "127.0.0.1", {}, {403, "unknown support token\n"}},
      // The account proxy forwards four paths only.
      {"POST", "/acct/api/hosts/beat", "192.168.1.20", {}, {404, "404 page not found\n"}},
      // /ws wants a WebSocket.
      {"GET", "/ws", "127.0.0.1", {}, {426, "websocket upgrade required\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " from " + c.peer);
    Response res = Call(*t.host, c.method, c.path, c.peer, c.headers);
    // Prints the body on a mismatch because several checks answer 403, and only the text tells
    // which one refused.
    EXPECT_EQ(res.status, c.want.status) << res.body;
    if (!c.want.body.empty()) {
      EXPECT_EQ(res.body, c.want.body);
    }
    if (!c.want.header.empty()) {
      // Splits at the first ": ", so "Location: ./" gives the name "Location" and the value "./".
      // An expected header must contain that separator: without it find returns npos, and npos + 2
      // wraps round to 1.
      auto colon = c.want.header.find(": ");
      EXPECT_EQ(res.headers.Get(c.want.header.substr(0, colon)), c.want.header.substr(colon + 2));
    }
    // Holds for every error row, including the 405 rows whose body is left unchecked. Redirects,
    // at 301, fall outside it.
    if (res.status >= 400) {
      EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }

  // Remote mode admits the shared address range too.
  {
    // The config is its own mutex. The braces release it before the next request runs on this same
    // thread.
    std::lock_guard lock(*t.host->Cfg);
    t.host->Cfg->Mode = "remote";
  }
  // The same host refused this address in the table above, so the change of mode takes effect
  // without building a new host.
  EXPECT_EQ(Call(*t.host, "GET", "/", "100.64.0.1").status, 200);
}

// Asks from a home network address, which shows that the facts, unlike the host controls, are not
// limited to this PC.
TEST(Routes, InfoAnswersTheHostsFactsInOrder) {
  TestHost t;
  Response res = Call(*t.host, "GET", "/api/info", "192.168.1.20");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  // Compared as text rather than parsed, so key order, spacing and the final newline all count.
  EXPECT_EQ(res.body, "{\"fingerprint\":\"" + t.tls.fingerprint + "\",\"id\":\"" + t.HostID() +
                          "\",\"mode\":\"local\",\"name\":\"Desk\"}\n");
}

// Calls ServeFiles directly on a small set of its own, so neither the network filter nor the route
// table takes part. The js folder has no index.html on purpose: "/js/" must give 404, not a
// listing.
TEST(StaticFiles, FoldersIndexesAndTypes) {
  const embed::File files[] = {{"index.html", "<p>home</p>"},
                               {"host.html", "<p>controls</p>"},
                               {"js/app.js", "let a;"},
                               {"img/logo.svg", "<svg/>"},
                               {"docs/index.html", "<p>docs</p>"}};
  embed::Set set{files, std::size(files)};
  struct Case {
    std::string path, query;
    int status;
    // The first field is the Location for a 301 and the body for any other status. The type is
    // compared only for a 200, so other rows leave it empty.
    std::string body_or_location, type;
  } cases[] = {
      {"/", "", 200, "<p>home</p>", "text/html; charset=utf-8"},
      {"/host.html", "", 200, "<p>controls</p>", "text/html; charset=utf-8"},
      {"/js/app.js", "", 200, "let a;", "text/javascript; charset=utf-8"},
      {"/img/logo.svg", "", 200, "<svg/>", "image/svg+xml"},
      {"/docs/", "", 200, "<p>docs</p>", "text/html; charset=utf-8"},
      {"/docs", "", 301, "docs/", ""},
      {"/docs/index.html", "x=1", 301, "./?x=1", ""},
      {"/js/", "", 404, "not found\n", ""},
      {"/js/app.js/", "", 404, "not found\n", ""},
      {"/nothing", "", 404, "not found\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request r;
    r.method = "GET";
    r.path = c.path;
    // The query is given without its "?". The redirect puts that back: "x=1" on /docs/index.html
    // leads to "./?x=1", which a browser resolves to /docs/?x=1.
    r.query = c.query;
    Response res = ServeFiles(set, r);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(res.headers.Get("Location"), c.body_or_location);
    } else {
      EXPECT_EQ(res.body, c.body_or_location);
    }
    if (c.status == 200) {
      EXPECT_EQ(res.headers.Get("Content-Type"), c.type);
      EXPECT_EQ(res.headers.Get("Cache-Control"), "no-cache");
    }
  }
  // The build embeds the repository's web folder.
  ASSERT_NE(WebFiles().Find("index.html"), nullptr);
  // The extension is matched in any letter case, and a name without one falls back to plain bytes.
  EXPECT_EQ(ContentType("a/b.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentType("noext"), "application/octet-stream");
}

// A trailing slash survives cleaning, since the file server tells "/docs/" from "/docs". A final
// ".." leaves none: "/a/b/.." becomes "/a", while "/a/b/../" becomes "/a/". Climbing above the
// root stops at "/", and an empty path becomes "/" too.
TEST(Routes, CleanPathResolvesDotsAndSlashes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/", "/"},           {"", "/"},          {"/a/../b", "/b"}, {"/../..", "/"},
               {"/a/./b/", "/a/b/"}, {"//a//b", "/a/b"}, {"/a/b/..", "/a"}, {"/a/b/../", "/a/"},
               {"/.", "/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

}  // namespace
}  // namespace orvane::host
