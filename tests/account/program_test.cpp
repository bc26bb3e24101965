// The orvane-account program itself: its mail path through a real SMTP receiver, and what it
// keeps through SIGKILL.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "account/client.h"
#include "account/fixture.h"
#include "host/client.h"
#include "support/child.h"
#include "support/free_port.h"
#include "support/private_net.h"
#include "support/temp_dir.h"

namespace orvane::testing::acct {
namespace {

using namespace std::chrono_literals;

// The path is joined by literal concatenation, so ORVANE_BINARY_DIR must be defined by the build
// as a quoted string.
const std::string kProgram = ORVANE_BINARY_DIR "/orvane-account";

// Starts the program on loopback with its data in dir and waits up to 30 s for its serving line,
// so callers can send requests straight away. A failed start is recorded with the program's
// output, but the Child is still returned. Passing the same dir again is how the tests below
// restart the program on its earlier data.
std::unique_ptr<Child> StartService(const TempDir& dir, int port,
                                    std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {kProgram, "-data", dir.path(), "-listen",
                                   "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto c = std::make_unique<Child>(argv);
  EXPECT_TRUE(c->WaitForOutput("orvane-account: serving", 30s)) << c->Output();
  return c;
}

// The confirmation code of the n-th link (from 0) in text.
std::string NthCode(const std::string& text, size_t n) {
  // The fixed length of 64 digits means that a link cut short in the output does not match.
  std::regex link("/confirm\\?c=([0-9a-f]{64})");
  size_t i = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator();
       ++it, ++i) {
    // Group 1 is the bare code without the path. With n or fewer links in text the loop runs out
    // and the caller gets an empty string.
    if (i == n) return (*it)[1];
  }
  return "";
}

TEST(Program, MailedLinkArrivesOverSMTPAndConfirms) {
  ASSERT_TRUE(RequirePrivateNetwork());
  TempDir dir;
  int smtp_port = FreePort(), port = FreePort();
  // -u turns off Python's output buffering, so a received message shows in Output() at once. -n
  // keeps aiosmtpd from trying to change its user, which needs root.
  Child smtp({"/usr/bin/python3", "-u", "-m", "aiosmtpd", "-n", "-l",
              "127.0.0.1:" + std::to_string(smtp_port)});
  // The receiver is up once it takes connections.
  for (auto until = std::chrono::steady_clock::now() + 30s;;) {
    // This sends HTTP to an SMTP port on purpose. What counts is the error text: one that mentions
    // "connect" is taken as a port not yet open, and another kind of error means that the
    // connection itself was made.
    if (Call(smtp_port, "GET", "/").error().message().find("connect") == std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << smtp.Output();
    std::this_thread::sleep_for(20ms);
  }
  auto svc = StartService(dir, port,
                          {"-smtp", "smtp://127.0.0.1:" + std::to_string(smtp_port), "-mail-from",
                           "signin@orvane.test"});
  std::string key = DeviceKey();
  auto a =
      Call(port, "POST", "/api/signin",
           Json{{"kind", "viewer"}, {"email", "Me@Example.org"}, {"name", "laptop"}, {"key", key}}
               .dump());
  ASSERT_TRUE(a && a->status == 200) << (a ? a->body : a.error().message()) << svc->Output();
  Json p = a->Parsed();

  // The sign-in's answer does not prove that the mail has reached the receiver, hence the separate
  // wait on the receiver's output.
  ASSERT_TRUE(smtp.WaitForOutput("/confirm?c=", 30s)) << smtp.Output() << svc->Output();
  std::string mail = smtp.Output();
  for (const std::string& part :
       {std::string("From: signin@orvane.test"), std::string("To: me@example.org"),
        std::string("laptop"), "http://127.0.0.1:" + std::to_string(port) + "/confirm?c="}) {
    EXPECT_NE(mail.find(part), std::string::npos) << part << "\n" << mail;
  }
  std::string code = NthCode(mail, 0);
  ASSERT_FALSE(code.empty()) << mail;
  auto d = Call(port, "POST", "/confirm", "c=" + code + "&do=allow", "",
                "application/x-www-form-urlencoded");
  ASSERT_TRUE(d && d->status == 200) << (d ? d->body : "");
  // The token is collected with the id and secret from the sign-in's answer, not with the mailed
  // code. The code decides the sign-in; this pair belongs to the device that asked.
  auto w = Call(port, "GET",
                "/api/signin/wait?id=" + p.value("wait", "") + "&w=" + p.value("wait_secret", ""));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Parsed().value("status", ""), "ok") << w->body;
  auto who = Call(port, "GET", "/api/whoami", "", w->Parsed().value("token", ""));
  ASSERT_TRUE(who && who->status == 200);
  // The token must lead back to the key sent at sign-in, which ties the whole round trip to this
  // device.
  EXPECT_EQ(who->Parsed()["key"], key);
}

TEST(Program, EveryAnsweredWriteSurvivesSIGKILL) {
  ASSERT_TRUE(RequirePrivateNetwork());
  TempDir dir;
  int port = FreePort();
  // The load below leaves many sign-ins unconfirmed, all from 127.0.0.1. With a low limit per
  // address the service would soon refuse them, and few writes would be left to check.
  const std::vector<std::string> kRoomy = {"-waiting-per-address", "100000"};
  auto svc = StartService(dir, port, kRoomy);
  // A host signed in through the link the program prints without a mail server.
  auto a =
      Call(port, "POST", "/api/signin",
           Json{{"kind", "host"}, {"email", "me@example.org"}, {"name", "pc"}, {"key", HostKey()}}
               .dump());
  ASSERT_TRUE(a && a->status == 200);
  ASSERT_TRUE(svc->WaitForOutput("sign-in link for", 30s));
  std::string code = NthCode(svc->Output(), 0);
  ASSERT_EQ(Call(port, "POST", "/confirm", "c=" + code + "&do=allow", "",
                 "application/x-www-form-urlencoded")
                ->status,
            200);
  Json p = a->Parsed();
  std::string host =
      Call(port, "GET",
           "/api/signin/wait?id=" + p.value("wait", "") + "&w=" + p.value("wait_secret", ""))
          ->Parsed()
          .value("token", "");
  ASSERT_FALSE(host.empty());
  std::string viewer_key = DeviceKey();

  // One thread writes last_beat while the main thread polls it, so it is atomic. Three threads
  // append to waits, so that needs mu.
  std::atomic<int> last_beat{0};
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> waits;  // answered sign-ins
  std::atomic<bool> stop{false};
  {
    // The vector lives in this inner block so that its jthreads are joined at the closing brace.
    // After that nothing writes last_beat or waits, and both can be read without a lock.
    std::vector<std::jthread> load;
    load.emplace_back([&] {
      for (int n = 1; !stop; ++n) {
        // The beat's number travels as the port, so the stored record later tells which beat was
        // the last to be kept. One thread sends the beats in turn, so at most one is in flight.
        auto b =
            Call(port, "POST", "/api/hosts/beat", Json{{"Name", "pc"}, {"Port", n}}.dump(), host);
        if (!b) break;
        // Set only after a 200, so last_beat counts writes the service has acknowledged.
        if (b->status == 200) last_beat = n;
      }
    });
    for (int t = 0; t < 3; ++t) {
      load.emplace_back([&, t] {
        for (int n = 0; !stop; ++n) {
          auto s = Call(port, "POST", "/api/signin",
                        Json{{"kind", "viewer"},
                             {"email", Format("u%d-%d@example.org", t, n)},
                             {"name", "d"},
                             {"key", viewer_key}}
                            .dump());
          // A call without an answer means the program is gone. Its write may or may not be on
          // disk, so it is not recorded.
          if (!s) break;
          if (s->status == 200) {
            std::lock_guard lock(mu);
            waits.emplace_back(s->Parsed().value("wait", ""), s->Parsed().value("wait_secret", ""));
          }
        }
      });
    }
    // Kill it in the middle of the burst, once enough writes were answered.
    for (auto until = std::chrono::steady_clock::now() + 60s; last_beat < 50;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(5ms);
    }
    // SIGKILL cannot be caught, so no shutdown code gets to flush or close anything.
    svc->Signal(SIGKILL);
    // A death by signal is expected as 128 plus its number, here 128 + 9 = 137. Waiting also makes
    // sure the old process has let go of the port and the database before the restart.
    EXPECT_EQ(svc->Wait(20s), 128 + SIGKILL);
    stop = true;
  }
  int beats = last_beat;
  ASSERT_GT(waits.size(), 0u);

  auto again = StartService(dir, port, kRoomy);
  Json me_host;
  // The host's token dates from before the kill, so a 200 shows that its sign-in survived too.
  auto trusted = Call(port, "GET", "/api/hosts/trusted", "", host);
  ASSERT_TRUE(trusted && trusted->status == 200)
      << (trusted ? trusted->body : "") << again->Output();
  for (const auto& [id, secret] : waits) {
    auto w = Call(port, "GET", "/api/signin/wait?id=" + id + "&w=" + secret);
    ASSERT_TRUE(w);
    // "pending" needs both the record and its matching secret, so a sign-in that was answered but
    // lost would fail here.
    ASSERT_EQ(w->Parsed().value("status", ""), "pending") << id << " " << w->body;
  }
  // The host's record holds the last answered beat, or the one in flight when it died.
  std::string viewer;
  {
    // The same address as the host's puts this viewer on the host's account, which lets /api/me
    // show the host's record.
    auto s = Call(
        port, "POST", "/api/signin",
        Json{{"kind", "viewer"}, {"email", "me@example.org"}, {"name", "v"}, {"key", DeviceKey()}}
            .dump());
    ASSERT_TRUE(again->WaitForOutput("sign-in link for me@example.org", 30s));
    std::string out = again->Output();
    std::string c = NthCode(out.substr(out.find("sign-in link for me@example.org")), 0);
    ASSERT_EQ(Call(port, "POST", "/confirm", "c=" + c + "&do=allow", "",
                   "application/x-www-form-urlencoded")
                  ->status,
              200);
    Json sp = s->Parsed();
    viewer =
        Call(port, "GET",
             "/api/signin/wait?id=" + sp.value("wait", "") + "&w=" + sp.value("wait_secret", ""))
            ->Parsed()
            .value("token", "");
  }
  auto me = Call(port, "GET", "/api/me", "", viewer);
  ASSERT_TRUE(me && me->status == 200);
  int stored = me->Parsed()["computers"][0]["Port"];
  // With 50 as the last answered beat, 50 and 51 pass: beat 51 may have been stored before its
  // answer got out. 49 would mean that an acknowledged write was lost.
  EXPECT_TRUE(stored == beats || stored == beats + 1) << stored << " vs " << beats;
}

TEST(Program, ServesHTTPSWithACertificateItMakesOnceAndPrints) {
  ASSERT_TRUE(RequirePrivateNetwork());
  TempDir dir;
  std::string printed;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    int port = FreePort();
    auto svc = StartService(dir, port, {"-tls"});
    std::smatch m;
    // Output is read once, without a further wait, so the fingerprint has to be printed no later
    // than the serving line that StartService waited for.
    std::string out = svc->Output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("fingerprint \\(SHA-256\\): ([0-9a-f]{64})")))
        << out;
    if (run == 0) printed = m[1];
    EXPECT_EQ(m[1], printed);  // the same certificate after a restart
    auto a = Fetch(port, "/api/me");
    ASSERT_TRUE(a) << a.error().message();
    // 401 is the service's own answer to a request without a token, so the request got through TLS
    // to the routes.
    EXPECT_EQ(a->status, 401);
    // The hash is taken over the DER certificate the server presented, so the printed fingerprint
    // is compared with what a client really sees.
    auto digest = crypto::Sha256(a->cert_der);
    EXPECT_EQ(
        crypto::Hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())),
        printed);
    EXPECT_NE(out.find("links to https://127.0.0.1:" + std::to_string(port)), std::string::npos)
        << out;
  }
}

}  // namespace
}  // namespace orvane::testing::acct
