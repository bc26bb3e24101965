// The HTTPS server over real TLS connections on loopback.
#include <gtest/gtest.h>

#include <future>

#include "host/raw_tls.h"
#include "host/server.h"
#include "host/static_files.h"
#include "host/test_host.h"
#include "support/eventually.h"
#include "support/matchers.h"

namespace orvane::host {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Fetch;
using testing::FetchOptions;
using testing::RawTLS;
using testing::TestHost;

TEST(Server, ServesOverTLSWithTheHostCertificateAndHTTP11) {
  TestHost t;
  int port = t.Start();
  ASSERT_GT(port, 0);

  auto page = Fetch(port, "/");
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->cert_der, t.tls.cert_der);
  EXPECT_EQ(page->alpn, "http/1.1");  // offered h2 and http/1.1
  EXPECT_TRUE(page->tls_version == "TLSv1.2" || page->tls_version == "TLSv1.3")
      << page->tls_version;
  EXPECT_EQ(page->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page->headers["cache-control"], "no-cache");
  EXPECT_EQ(page->headers["x-frame-options"], "DENY");
  EXPECT_EQ(page->headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(page->body, std::string(WebFiles().Find("index.html")->data));

  FetchOptions head;
  head.method = "HEAD";
  auto h = Fetch(port, "/", head);
  ASSERT_THAT(h, IsOk());
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->headers["content-length"], std::to_string(page->body.size()));
  EXPECT_EQ(h->body, "");

  // A client that offers only a protocol the host does not speak still gets HTTP/1.1.
  FetchOptions h2only;
  h2only.alpn = {"h2"};
  auto plain = Fetch(port, "/api/info", h2only);
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(plain->alpn, "");
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body.back(), '\n');

  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;  // for a redirect: where it leads
  } cases[] = {
      {"PUT", "/api/info", {}, 405, "method not allowed\n"},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd", {}, 301, "/etc/passwd"},
      {"GET", "/..%2f..%2fetc%2fpasswd", {}, 301, "/etc/passwd"},
      // What the request decodes to is encoded again for the redirect: no header of the caller's
      // (a cookie on the host's origin) and no way off the site ("/\\host" is "//host" to a
      // browser).
      {"GET", "//a%0d%0aSet-Cookie:%20x=y", {}, 301, "/a%0D%0ASet-Cookie:%20x=y"},
      {"GET", "/.%2f%5c203.0.113.2:8443/phish", {}, 301, "/%5C203.0.113.2:8443/phish"},
      {"GET", "/./a%3fb%23c%25d?q=1", {}, 301, "/a%3Fb%23c%25d?q=1"},
      {"GET", "/%00", {}, 400, "bad request\n"},
      {"GET", "/index.html%", {}, 400, "bad request\n"},
      {"POST", "/api/admin/pause", {}, 403, "missing header\n"},
      {"POST", "/api/admin/nosuch", {{"X-Orvane", "1"}}, 404, "unknown action\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    FetchOptions o;
    o.method = c.method;
    o.headers = c.headers;
    auto r = Fetch(port, c.target, o);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(r->headers["location"], c.body);
      EXPECT_EQ(r->headers.count("set-cookie"), 0u);
    } else if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
  }
}

// Whatever a handler puts in a header, a line break in it never reaches the wire: it would let
// the text's author write headers (a cookie on the host's origin) or a response of their own.
TEST(Server, NeverSendsAHeaderWithALineBreak) {
  ASSERT_TRUE(testing::RequirePrivateNetwork());
  testing::TempDir dir;
  auto tls = LoadTLS(dir.path(), CertRequest{"Desk", {}});
  ASSERT_THAT(tls, IsOk());
  std::promise<int> listening;
  ServeOptions opt;
  opt.handler = [](Request& r) {
    Response res;
    res.headers.Set("X-Echo", r.query == "cr" ? "a\rSet-Cookie: x=y" : "a\nSet-Cookie: x=y");
    if (r.query == "ok") res.headers.Set("X-Echo", "plain");
    res.body = "hello\n";
    return res;
  };
  opt.listening = [&](int p) { listening.set_value(p); };
  Context ctx;
  std::jthread serving([&] { EXPECT_TRUE(ServeHTTPS(ctx, *tls, opt).has_value()); });
  auto port_future = listening.get_future();
  ASSERT_EQ(port_future.wait_for(30s), std::future_status::ready);
  int port = port_future.get();
  for (std::string query : {"cr", "lf", "ok"}) {
    SCOPED_TRACE(query);
    auto r = Fetch(port, "/x?" + query);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->headers.count("set-cookie"), 0u);
    EXPECT_EQ(r->status, query == "ok" ? 200 : 500);
    EXPECT_EQ(r->headers["x-echo"], query == "ok" ? "plain" : "");
  }
  ctx.Cancel();
}

TEST(Server, AdminStateShowsTheRunningPairing) {
  TestHost t;
  int port = t.Start();
  auto idle = Fetch(port, "/api/admin/state");
  ASSERT_THAT(idle, IsOk());
  EXPECT_EQ(idle->status, 200);
  EXPECT_EQ(idle->headers["content-type"], "application/json");
  auto state = json::ParseObject(idle->body);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["pair_code"], "");
  EXPECT_EQ((*state)["pair_name"], "");
  EXPECT_EQ((*state)["pair_left"], 0);

  auto code = t.host->Pair.Start("key", "Laptop");
  ASSERT_TRUE(code.has_value());
  auto running = Fetch(port, "/api/admin/state");
  ASSERT_TRUE(running.has_value());
  state = json::ParseObject(running->body);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["pair_code"], *code);
  EXPECT_EQ((*state)["pair_name"], "Laptop");
  EXPECT_GT((*state)["pair_left"].get<int>(), 100);
  EXPECT_LE((*state)["pair_left"].get<int>(), 120);

  // The host listens on IPv6 as well, and ::1 is this PC too.
  FetchOptions v6;
  v6.host = "::1";
  auto over_v6 = Fetch(port, "/api/admin/state", v6);
  ASSERT_THAT(over_v6, IsOk());
  EXPECT_EQ(over_v6->status, 200);
  EXPECT_EQ(Json::parse(over_v6->body)["pair_code"], *code);

  // Ending all sessions also ends the pairing.
  t.host->EndAll("all sessions ended on the host");
  auto ended = Fetch(port, "/api/admin/state");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(Json::parse(ended->body)["pair_code"], "");
}

TEST(Server, DropsSilentAndBrokenConnectionsWithoutAWordAndKeepsServing) {
  TestHost t;
  auto log_file = log::OpenFile(t.dir / "host.log", 0);
  ASSERT_TRUE(log_file.has_value());
  log::SetOutput(*log_file);
  int port = t.Start();
  // A TLS connection that never sends a request and a TCP connection that never greets are
  // dropped by the 10-second header limit.
  using testing::Greeting;
  std::vector<std::jthread> clients;
  for (Greeting g : {Greeting::kTLS, Greeting::kNothing}) {
    clients.emplace_back([port, g] {
      auto dropped = testing::ExpectDropped(port, g, 60s);
      EXPECT_THAT(dropped, IsOk()) << int(g);
    });
  }
  auto answer = Fetch(port, "/api/info");
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(answer->status, 200);
  clients.clear();
  auto after = Fetch(port, "/api/info");
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ(after->status, 200);
  log::SetOutput(nullptr);
  EXPECT_EQ(testing::ReadFile(t.dir / "host.log"), "");
}

// A person who typed http:// is sent to the same address over HTTPS, path and query kept; a
// Host header that could add headers of its own gets no Location.
TEST(Server, PlainHTTPOnTheTLSPortIsRedirectedToHTTPS) {
  TestHost t;
  int port = t.Start();
  struct Case {
    std::string request, location;
  } cases[] = {
      {"GET /a/b?c=1 HTTP/1.1\r\nHost: pc.lan:27800\r\n\r\n", "https://pc.lan:27800/a/b?c=1"},
      {"GET / HTTP/1.0\r\n\r\n", Format("https://localhost:%d/", port)},
      {"GET / HTTP/1.1\r\nHost: evil\\x\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto answer = testing::PlainRequest(port, c.request);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_TRUE(answer->starts_with("HTTP/1.")) << *answer;
    EXPECT_NE(answer->find(" 301 "), std::string::npos) << *answer;
    if (c.location.empty()) {
      EXPECT_EQ(answer->find("Location:"), std::string::npos) << *answer;
    } else {
      EXPECT_NE(answer->find("Location: " + c.location + "\r\n"), std::string::npos) << *answer;
    }
  }
  // The TLS side serves on.
  auto info = Fetch(port, "/api/info");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->status, 200);
}

// The filter answers as soon as the header is in: a refused peer never gets to hold the
// connection open with a body it does not send.
TEST(Server, RefusesOtherNetworksOnTheHeaderBeforeAnyBody) {
  ASSERT_TRUE(testing::AddLoopbackAddress("203.0.113.5"));
  TestHost t;
  int port = t.Start();
  struct Case {
    std::string what, request;
  } cases[] = {
      {"no body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a body still to come",
       "POST /api/admin/pause HTTP/1.1\r\nHost: x\r\nX-Orvane: 1\r\nContent-Length: 100000\r\n\r\n"
       "{\"a\":"},
      {"a chunked body still to come",
       "POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"},
      {"a websocket upgrade",
       "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawTLS conn("203.0.113.5", port, true);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(c.request));
    std::string got;
    // Well inside the 10-second limits: the answer does not wait for the body.
    ASSERT_TRUE(conn.ReadToClose(got, 8s)) << "still open; got: " << got;
    EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 403 ") << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nnot allowed from this network\n")) << got;
  }
  std::lock_guard lock(*t.host->Cfg);
  EXPECT_FALSE(t.host->Cfg->Paused);  // the refused pause never reached its route
}

// Caps on open connections: a refused address gets 4, all refused addresses together 64, an
// admitted address 32; over a cap the server closes the connection before its handshake, and a
// slot given back is free again.
TEST(Server, CapsConnectionsPerAddressWithASmallShareForRefusedOnes) {
  std::vector<std::string> refused, admitted = {"192.168.77.5", "192.168.77.6"};
  for (int i = 1; i <= 17; ++i) refused.push_back("203.0.113." + std::to_string(10 + i));
  for (const auto& a : refused) ASSERT_TRUE(testing::AddLoopbackAddress(a));
  for (const auto& a : admitted) ASSERT_TRUE(testing::AddLoopbackAddress(a));
  TestHost t;
  int port = t.Start();

  std::vector<std::unique_ptr<RawTLS>> held;
  // Opens n silent TLS connections from source; how many got through their handshake.
  auto open = [&](const std::string& source, int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      held.push_back(std::make_unique<RawTLS>(source, port, true));
      ok += held.back()->ok();
    }
    return ok;
  };
  EXPECT_EQ(open(refused[0], 6), 4);
  EXPECT_EQ(open(admitted[0], 34), 32);
  for (size_t i = 1; i < 16; ++i) EXPECT_EQ(open(refused[i], 4), 4) << refused[i];
  // 16 refused addresses hold 64 connections: the seventeenth gets none.
  EXPECT_EQ(open(refused[16], 1), 0);
  // Admitted addresses still get in, with requests answered.
  EXPECT_EQ(open(admitted[1], 2), 2);
  auto info = Fetch(port, "/api/info");
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->status, 200);
  testing::Viewer v(port);
  EXPECT_EQ(v.hello.value("t", ""), "hello");

  // Closing one of the first refused address's connections gives its slot back.
  held.erase(held.begin());
  EXPECT_TRUE(Eventually([&] { return RawTLS(refused[16], port, true).ok(); }));
}

// A message over the 65,536-byte limit ends the connection without a closing handshake (no
// close frame with a reason to read).
TEST(Server, AWebSocketMessageOverTheLimitIsDroppedWithoutAClosingFrame) {
  TestHost t;
  int port = t.Start();
  for (size_t size : {65537u, 70000u, 1u << 20}) {
    SCOPED_TRACE(size);
    testing::Viewer v(port);
    ASSERT_EQ(v.hello.value("t", ""), "hello");
    Json big = {{"t", "auth"}, {"name", ""}};
    big["name"] = std::string(size - big.dump().size(), 'x');
    ASSERT_EQ(big.dump().size(), size);
    (void)v.ws->Send(big);  // the server may drop it before all of it is written
    auto closed = v.ws->ExpectClosed();
    ASSERT_THAT(closed, IsOk());
    EXPECT_EQ(v.ws->CloseCode(), 0);
  }
}

TEST(Server, APortInUseIsTheListenersError) {
  TestHost first;
  int port = first.Start();
  TestHost second;
  {
    std::lock_guard lock(*second.host->Cfg);
    second.host->Cfg->Port = port;
  }
  Context ctx;
  auto served = second.host->Serve(ctx, second.tls);
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().message(), Format("listen on port %d: Address already in use", port));
}

}  // namespace
}  // namespace orvane::host
