/*
 * Runs Do and DialWS against a TestServer on loopback, so requests cross real sockets, and real
 * TLS where a certificate is given. Two certificates steer the TLS cases: Trusted is written to
 * the file OpenSSL uses as its trust store, while Untrusted is accepted only through its pin. The
 * store's path is set before main and the fixture writes the file before a test body runs, so
 * verification finds it. Tests that may block run the call in std::async and wait with a bound,
 * then judge the error's kind and text.
 */
#include "net/client.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/test_server.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/private_net.h"

namespace orvane::net {
namespace {

using orvane::testing::MakeCert;
using orvane::testing::TestCert;
using orvane::testing::TestServer;
using Mode = TestServer::Mode;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The system trust store, as OpenSSL finds it, is this one file for the test program: it holds
// the trusted certificate below (named for localhost and 127.0.0.1, not ::1). Set before main,
// so before any thread could read the environment; the file is written on first use.
const std::string kRoots = "/tmp/orvane-net-test-roots-" + std::to_string(::getpid()) + ".pem";
// Run for its side effects during static initialisation. It reads kRoots, so it must stay below
// it: within one source file, such objects are initialised in the order they are defined.
const bool kRootsSet = [] {
  ::setenv("SSL_CERT_FILE", kRoots.c_str(), 1);
  // Registered after kRoots was constructed, so at exit the handler runs before that string is
  // destroyed.
  std::atexit([] { std::remove(kRoots.c_str()); });
  return true;
}();

// The static makes the certificate once per process, and the file is written in the same step, so
// the store and the returned certificate can't differ.
const TestCert& Trusted() {
  static const TestCert cert = [] {
    TestCert c = MakeCert({"localhost"}, {"127.0.0.1"});
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // certificate is handed out.
    std::ofstream(kRoots) << c.cert_pem;
    return c;
  }();
  return cert;
}
const TestCert& Untrusted() {
  static const TestCert cert = MakeCert({"localhost"}, {"127.0.0.1", "::1"});
  return cert;
}

// The host is pasted in front of the port unchanged, so an IPv6 address has to be passed with its
// brackets, as "[::1]".
std::string At(const TestServer& s, const std::string& scheme, const std::string& path,
               const std::string& host = "127.0.0.1") {
  return scheme + "://" + host + ":" + std::to_string(s.port()) + path;
}

class Net : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. Calling Trusted() creates the trust
  // file even for tests that don't use that certificate.
  void SetUp() override {
    ASSERT_TRUE(orvane::testing::RequirePrivateNetwork());
    Trusted();
  }
  // GoogleTest builds a new fixture for each test, so a test may cancel this Context without
  // affecting the next.
  Context ctx_;
};

TEST_F(Net, PlainRequestCarriesMethodHeadersAndBody) {
  TestServer server(Mode::kHTTP, nullptr);
  Request req;
  req.method = "POST";
  req.url = At(server, "http", "/api/hosts/beat?x=1");
  req.headers.Add("X-Echo", "hello");
  req.body = R"({"Name":"pc"})";
  auto res = Do(ctx_, req);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->StatusText(), "200 OK");
  // The server builds this body from the request it parsed, so one comparison covers the method,
  // the target with its query, Host, the added header and the payload.
  EXPECT_EQ(res->body, "POST /api/hosts/beat?x=1|127.0.0.1:" + std::to_string(server.port()) +
                           R"(|hello|{"Name":"pc"})");
  // Header names are looked up without regard to case.
  EXPECT_EQ(res->headers.Get("x-answer"), "yes");
  EXPECT_EQ(res->headers.Get("CONTENT-LENGTH"), std::to_string(res->body.size()));
  EXPECT_EQ(res->headers.Get("X-Missing"), std::nullopt);

  // Any status is an answer, not an error.
  req.method = "GET";
  req.url = At(server, "http", "/status/404");
  res = Do(ctx_, req);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->StatusText(), "404 Not Found");
}

TEST_F(Net, PinDecidesAloneAndInConstantForm) {
  TestServer server(Mode::kHTTP, &Untrusted());
  std::string upper = Untrusted().fingerprint;
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string pin;
    bool ok;
  };
  // The "one digit off" pin keeps 63 digits and swaps the last for another valid one, so it has
  // the right length and form and only a comparison that reaches digit 64 can refuse it. The
  // prefix is the first 32 digits and checks that a partial match isn't enough.
  const Case cases[] = {
      {"right pin, chain and name unchecked", Untrusted().fingerprint, true},
      {"capitals and white space", " " + upper + "\n", true},
      {"another certificate's pin", Trusted().fingerprint, false},
      {"one digit off",
       Untrusted().fingerprint.substr(0, 63) + (Untrusted().fingerprint[63] == '0' ? "1" : "0"),
       false},
      {"a prefix", Untrusted().fingerprint.substr(0, 32), false},
      {"empty refuses every host", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    // The server shows the self-signed Untrusted certificate, which normal verification would
    // refuse, so success here can only come from the pin.
    req.url = At(server, "https", "/x", "localhost");
    req.tls.pin = c.pin;
    auto res = Do(ctx_, req);
    if (c.ok) {
      ASSERT_THAT(res, IsOk());
      EXPECT_EQ(res->status, 200);
    } else {
      ASSERT_FALSE(res.has_value());
      EXPECT_TRUE(res.error().Is(kCertificate)) << res.error().message();
      EXPECT_THAT(res.error().message(), HasSubstr("certificate does not match this computer"));
    }
  }
}

// No pin is set in these requests, which is what selects verification against the trust store.
TEST_F(Net, NormalVerificationChecksChainAndName) {
  TestServer trusted(Mode::kHTTP, &Trusted());
  TestServer untrusted(Mode::kHTTP, &Untrusted());
  TestServer trusted6(Mode::kHTTP, &Trusted(), "::1");
  struct Case {
    const char* name;
    std::string url;
    const char* fails_with;  // null: succeeds
  };
  // Each failing case breaks one thing only: the ::1 server shows a trusted certificate that lacks
  // that address, and the untrusted one is reached by a name it does carry. The expected texts
  // tell the two causes apart.
  const Case cases[] = {
      {"trusted, by name", At(trusted, "https", "/", "localhost"), nullptr},
      {"trusted, by address", At(trusted, "https", "/"), nullptr},
      {"trusted, address not in the certificate", At(trusted6, "https", "/", "[::1]"),
       "certificate verify failed: IP address mismatch"},
      {"untrusted", At(untrusted, "https", "/", "localhost"),
       "certificate verify failed: self-signed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.url = c.url;
    auto res = Do(ctx_, req);
    if (!c.fails_with) {
      ASSERT_THAT(res, IsOk());
      EXPECT_EQ(res->status, 200);
    } else {
      ASSERT_FALSE(res.has_value());
      EXPECT_TRUE(res.error().Is(kCertificate)) << res.error().message();
      EXPECT_THAT(res.error().message(), HasSubstr(c.fails_with));
    }
  }
}

TEST_F(Net, AnswerOverTheCapIsAnErrorNotATruncation) {
  // The cast gives both list elements the same type; a bare nullptr next to a TestCert pointer
  // would not let the list's type be deduced.
  for (const TestCert* cert : {static_cast<const TestCert*>(nullptr), &Untrusted()}) {
    SCOPED_TRACE(cert ? "https" : "http");
    TestServer server(Mode::kHTTP, cert);
    Request req;
    // Set in the plain round too, where it must not get in the way of the request.
    req.tls.pin = Untrusted().fingerprint;
    // The cap is inclusive: 1000 bytes arrive whole, and 1001 give an error with no shortened
    // body.
    req.max_body = 1000;
    req.url = At(server, cert ? "https" : "http", "/big/1000");
    auto res = Do(ctx_, req);
    ASSERT_THAT(res, IsOk());
    EXPECT_EQ(res->body, std::string(1000, 'x'));

    req.url = At(server, cert ? "https" : "http", "/big/1001");
    res = Do(ctx_, req);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().Is(kTooBig));
    EXPECT_EQ(res.error().message(),
              "answer from 127.0.0.1:" + std::to_string(server.port()) + " is over 1000 bytes");
  }
}

// A server that accepts and never answers: the limit holds, and so does a cancellation from
// another thread once the call waits on the server, and a Context's own deadline.
TEST_F(Net, SilentServerEndsAtTheLimitOrByTheContext) {
  // The three ways a call may end. A limit must report kTimeout, while a cancel and a Context's
  // deadline both report kCancelled.
  enum class End { kLimit, kCancel, kDeadline };
  struct Case {
    const char* name;
    bool tls;
    bool ws;
    End end;
  };
  const Case cases[] = {
      {"http, limit", false, false, End::kLimit},
      {"https, limit", true, false, End::kLimit},
      {"https, cancel", true, false, End::kCancel},
      {"http, context deadline", false, false, End::kDeadline},
      {"ws, limit", false, true, End::kLimit},
      {"wss, cancel", true, true, End::kCancel},
      {"wss, context deadline", true, true, End::kDeadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Plain TCP even for https and wss: the server never answers the TLS hello, so those calls
    // hang in the handshake and show that it too is bounded.
    TestServer server(Mode::kSilent, nullptr);
    Context ctx = c.end == End::kDeadline ? Context::WithTimeout(ctx_, 300ms) : Context();
    // Only one short bound is active in a case. When the Context is to end the call, the limit is
    // five minutes, so it can't be mistaken for the cause. Both branches convert to milliseconds.
    auto limit = c.end == End::kLimit ? std::chrono::milliseconds(300) : std::chrono::minutes(5);
    std::string scheme = c.ws ? (c.tls ? "wss" : "ws") : (c.tls ? "https" : "http");
    std::string url = At(server, scheme, "/");
    // Captures locals by reference, which holds because the future is declared after them: its
    // destructor waits for the call before they go away. An unexpected success is turned into an
    // error of no expected kind, so it fails the checks below.
    auto call = std::async(std::launch::async, [&]() -> Error {
      if (c.ws) {
        DialOptions opt{.url = url, .limit = limit};
        opt.tls.pin = Untrusted().fingerprint;
        auto r = DialWS(ctx, opt);
        return r ? Error("dialled") : r.error();
      }
      Request req{.url = url, .limit = limit};
      req.tls.pin = Untrusted().fingerprint;
      auto r = Do(ctx, req);
      return r ? Error("answered") : r.error();
    });
    if (c.end == End::kCancel) {
      // An accepted connection shows that the call has got past its start, so the cancel reaches
      // it while it deals with the server; the next test covers earlier moments.
      ASSERT_TRUE(orvane::testing::Eventually([&] { return server.accepted() == 1; }));
      ctx.Cancel();
    }
    // Far longer than any limit here: only a call that ignores its limit takes it.
    ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
    Error e = call.get();
    if (c.end == End::kLimit) {
      EXPECT_TRUE(e.Is(kTimeout)) << e.message();
      EXPECT_EQ(e.message(),
                "127.0.0.1:" + std::to_string(server.port()) + " did not answer in 300ms");
    } else {
      EXPECT_TRUE(e.Is(kCancelled)) << e.message();
      EXPECT_THAT(e.message(), HasSubstr("cancelled"));
    }
  }
}

// A cancellation that comes while the call is still starting (before its socket exists) ends it
// as surely as one that comes while it waits on the server. Cancelled a little later each time
// after the call begins (0 to 2 ms), it lands at each step of the start in turn; the limit is
// far away, so only the cancellation can end the call.
TEST_F(Net, CancelWhileTheCallStartsEndsIt) {
  struct Case {
    const char* scheme;
    bool ws;
  } cases[] = {{"http", false}, {"https", false}, {"ws", true}, {"wss", true}};
  // Going, the server closes what it accepted: that ends a call the cancellation missed, so
  // that the test fails instead of waiting for it.
  std::optional<TestServer> silent;
  // One server takes all 400 attempts, 100 for each of the four schemes, and holds their sockets
  // until it is destroyed.
  silent.emplace(Mode::kSilent, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    std::string url = At(*silent, c.scheme, "/");
    for (int i = 0; i < 100; ++i) {
      Context ctx;
      // Set by the new thread just before its call, so the delay is counted from there and not
      // from the thread's creation, which can take longer than the delays tested.
      std::atomic<bool> calling{false};
      auto call = std::async(std::launch::async, [&]() -> Error {
        calling = true;
        if (c.ws) {
          auto r = DialWS(ctx, DialOptions{.url = url, .limit = std::chrono::minutes(5)});
          return r ? Error("dialled") : r.error();
        }
        auto r = Do(ctx, Request{.url = url, .limit = std::chrono::minutes(5)});
        return r ? Error("answered") : r.error();
      });
      // A busy wait: a sleep's own delay would be far coarser than the steps it aims between.
      while (!calling) std::this_thread::yield();
      // Attempt 0 cancels at once, attempt 50 after 1 ms and attempt 99 after 1.98 ms.
      auto at = std::chrono::steady_clock::now() + i * 20us;
      while (std::chrono::steady_clock::now() < at) {
      }
      ctx.Cancel();
      if (call.wait_for(30s) != std::future_status::ready) {
        // Must come before FAIL, which returns and so destroys the future; that destructor waits
        // for the call, and closing the server's sockets is what lets the call finish.
        silent.reset();
        FAIL() << "attempt " << i << " still runs 30s after its cancellation";
      }
      Error e = call.get();
      EXPECT_TRUE(e.Is(kCancelled)) << "attempt " << i << ": " << e.message();
    }
  }
}

TEST_F(Net, AlreadyCancelledContextSendsNothing) {
  TestServer server(Mode::kHTTP, nullptr);
  ctx_.Cancel();
  auto res = Do(ctx_, Request{.url = At(server, "http", "/")});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(kCancelled));
  auto ws = DialWS(ctx_, DialOptions{.url = At(server, "ws", "/")});
  ASSERT_FALSE(ws.has_value());
  EXPECT_TRUE(ws.error().Is(kCancelled));
  // Both calls must give up before they connect; an error after connecting would still have raised
  // this count.
  EXPECT_EQ(server.accepted(), 0);
}

TEST_F(Net, RefusedConnectionSaysWhere) {
  int port = 0;
  {
    // Lives only for this block. Once it is destroyed its port has no listener, which gives a port
    // number that was valid a moment ago and now refuses.
    TestServer gone(Mode::kHTTP, nullptr);
    port = gone.port();
  }
  auto res = Do(ctx_, Request{.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(),
            "connect to 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

TEST_F(Net, IPv6LoopbackInBrackets) {
  TestServer http6(Mode::kHTTP, nullptr, "::1");
  auto res = Do(ctx_, Request{.url = At(http6, "http", "/v6", "[::1]")});
  ASSERT_THAT(res, IsOk());
  EXPECT_THAT(res->body, ::testing::StartsWith("GET /v6|[::1]:" + std::to_string(http6.port())));

  TestServer ws6(Mode::kWS, &Untrusted(), "::1");
  DialOptions opt{.url = At(ws6, "wss", "/ws", "[::1]")};
  // The pin replaces the chain check, which this self-signed certificate would not pass.
  opt.tls.pin = Untrusted().fingerprint;
  auto ws = DialWS(ctx_, opt);
  ASSERT_THAT(ws, IsOk());
  ASSERT_THAT((*ws)->Write(ctx_, "over six"), IsOk());
  EXPECT_EQ((*ws)->Read(ctx_), "over six");
}

TEST_F(Net, WebSocketEchoesBothWaysWhileAnotherThreadReads) {
  for (const TestCert* cert : {static_cast<const TestCert*>(nullptr), &Untrusted()}) {
    SCOPED_TRACE(cert ? "wss" : "ws");
    TestServer server(Mode::kWS, cert);
    DialOptions opt{.url = At(server, cert ? "wss" : "ws", "/ws")};
    opt.tls.pin = Untrusted().fingerprint;
    opt.headers.Add("Authorization", "Bearer t0k");
    opt.headers.Add("Origin", "https://viewer");
    auto dialled = DialWS(ctx_, opt);
    ASSERT_THAT(dialled, IsOk());
    // The host's signalling sees it as its own kind of socket.
    std::shared_ptr<WSConn> ws = *dialled;

    // The server answers this message with the Authorization and Origin headers it saw in the
    // upgrade request, which shows that DialWS sent both.
    ASSERT_THAT(ws->Write("headers?", 5s), IsOk());
    EXPECT_EQ(ws->Read(ctx_), "Bearer t0k|https://viewer");

    constexpr int kMessages = 200;
    // Reads on a second thread while this one writes, so the connection must allow one reader and
    // one writer at once. Errors are returned, since GoogleTest's fatal assertions work only in
    // functions that return void.
    auto reader = std::async(std::launch::async, [&]() -> Result<> {
      for (int i = 0; i < kMessages; ++i) {
        auto m = ws->Read(ctx_);
        if (!m) return tl::unexpected(m.error());
        // The server echoes in order, so the n-th read must be exactly "m" and n; a lost, repeated
        // or swapped message shows at once.
        if (*m != "m" + std::to_string(i)) return Fail("out of order: " + *m);
      }
      return {};
    });
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_THAT(ws->Write("m" + std::to_string(i), 10s), IsOk());
    }
    ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
    EXPECT_THAT(reader.get(), IsOk());
  }
}

TEST_F(Net, WebSocketFrameOverTheLimitDropsTheConnection) {
  TestServer server(Mode::kWS, nullptr);
  // 1 << 20 is 1048576, the very size asked for next, so this shows that a message exactly at the
  // limit passes.
  auto ws = DialWS(ctx_, DialOptions{.url = At(server, "ws", "/ws"), .read_limit = 1 << 20});
  ASSERT_THAT(ws, IsOk());
  ASSERT_THAT((*ws)->Write(ctx_, "big:1048576"), IsOk());
  auto m = (*ws)->Read(ctx_);
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->size(), 1u << 20);

  (*ws)->SetReadLimit(1000);
  // The new limit applies to a connection already in use: 1001 bytes against 1000 is one too many.
  ASSERT_THAT((*ws)->Write(ctx_, "big:1001"), IsOk());
  m = (*ws)->Read(ctx_);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Is(kTooBig));
  EXPECT_EQ(m.error().message(), "message over 1000 bytes");
  // The oversized message costs the whole connection, so later reads and writes must fail too
  // instead of resuming in the middle of the stream.
  EXPECT_FALSE((*ws)->Read(ctx_).has_value());
  EXPECT_FALSE((*ws)->Write(ctx_, "after").has_value());
}

TEST_F(Net, RefusedUpgradeCarriesItsStatus) {
  TestServer server(Mode::kWS, nullptr);
  auto ws = DialWS(ctx_, DialOptions{.url = At(server, "ws", "/refuse")});
  ASSERT_FALSE(ws.has_value());
  // The status is part of the error's kind, so a caller can test for one code. The check against
  // 502 shows that a refusal doesn't match just any status.
  EXPECT_TRUE(ws.error().Is(StatusKind(404)));
  EXPECT_FALSE(ws.error().Is(StatusKind(502)));
  EXPECT_EQ(ws.error().message(), "upgrade refused: 404 Not Found");
}

// Close and a cancelled Context both end a Read that blocks on a quiet peer.
TEST_F(Net, BlockedReadEndsOnCloseOrCancel) {
  TestServer server(Mode::kWS, nullptr);
  for (bool by_close : {true, false}) {
    SCOPED_TRACE(by_close ? "close" : "cancel");
    auto ws = DialWS(ctx_, DialOptions{.url = At(server, "ws", "/ws")});
    ASSERT_THAT(ws, IsOk());
    // Separate from ctx_, which made the dial, so the cancel is aimed at the Read alone and the
    // second round starts with a fresh Context.
    Context ctx;
    std::promise<void> reading;
    auto read = std::async(std::launch::async, [&] {
      // Signals just before Read, not from inside it, so the close or cancel may land slightly
      // before the read blocks. Read has to end in either case.
      reading.set_value();
      return (*ws)->Read(ctx);
    });
    reading.get_future().wait();
    if (by_close) {
      (*ws)->Close();
    } else {
      ctx.Cancel();
    }
    ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
    auto r = read.get();
    ASSERT_FALSE(r.has_value());
    // After Close any error will do; only the cancelled round promises a particular kind.
    if (!by_close) {
      EXPECT_TRUE(r.error().Is(kCancelled)) << r.error().message();
    }
  }
}

// Counts "." and ".." as well, and for /proc/self/fd also the descriptor opendir holds. These
// extras are the same in each call, so compare two results and don't read one as an exact number.
// A directory that can't be opened gives 0.
size_t Entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Every request and dial gives back its descriptors and threads.
TEST_F(Net, CallsReturnTheirDescriptorsAndThreads) {
  TestServer http(Mode::kHTTP, &Untrusted());
  TestServer ws(Mode::kWS, &Untrusted());
  // The connection is released when c leaves the lambda. A failed assertion returns only from the
  // lambda, and the test goes on.
  auto once = [&] {
    Request req{.url = At(http, "https", "/")};
    req.tls.pin = Untrusted().fingerprint;
    ASSERT_THAT(Do(ctx_, req), IsOk());
    DialOptions opt{.url = At(ws, "wss", "/")};
    opt.tls.pin = Untrusted().fingerprint;
    auto c = DialWS(ctx_, opt);
    ASSERT_THAT(c, IsOk());
    ASSERT_THAT((*c)->Write(ctx_, "x"), IsOk());
    ASSERT_THAT((*c)->Read(ctx_), IsOk());
  };
  once();  // the library's one-time state
  // Taken with both servers running and after one full round, so their own descriptors and threads
  // are part of the baseline. It may still include leftovers of that round, hence "at most" in the
  // checks below.
  size_t fds = Entries("/proc/self/fd");
  size_t threads = Entries("/proc/self/task");
  // Repetition makes a small leak plain: one descriptor lost per round would leave 50 extra.
  for (int i = 0; i < 50; ++i) once();
  // The servers close their ends in their own time, and a joined thread leaves the task list
  // a moment after its join returns.
  EXPECT_TRUE(orvane::testing::Eventually([&] { return Entries("/proc/self/fd") <= fds; }))
      << Entries("/proc/self/fd") << " descriptors, " << fds << " before";
  EXPECT_TRUE(orvane::testing::Eventually([&] { return Entries("/proc/self/task") <= threads; }))
      << Entries("/proc/self/task") << " threads, " << threads << " before";
}

}  // namespace
}  // namespace orvane::net
