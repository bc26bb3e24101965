// /api/stream over real WebSockets on loopback: the Origin rule, every text the window hears
// when no connection is made, the addresses dialled, the relay's first message, and the frame
// limit on both sides. The dials themselves are a test double that connects to a WebSocket
// server of the test (the real dials are tested against real hosts).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "app/bridge.h"
#include "app/local_server.h"
#include "app_fixture.h"
#include "base/format.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/process_usage.h"
#include "support/temp_dir.h"
#include "window_ws.h"

namespace orvane::app {
namespace {

using nlohmann::json;
using testws::IO;
using testws::Open;
using testws::WindowWS;

// The host side: a WebSocket server of the test whose accepted sockets the test takes.
class FakeHostServer {
 public:
  // Port 0 lets the system pick a free port, so tests can run side by side; port() reports it
  // afterwards. Serve blocks, hence the thread, and returns once ctx_ is cancelled. A request that
  // is no WebSocket upgrade gets the default response and leaves the queue alone.
  FakeHostServer() {
    auto s = LocalServer::Listen(0);
    EXPECT_THAT(s, IsOk());
    server_ = std::move(*s);
    thread_ = std::jthread([this] {
      server_->Serve(ctx_, [this](LocalRequest& r) {
        LocalResponse res;
        auto ws = r.upgrade();
        if (!ws) return res;
        res.upgraded = true;
        {
          // The handler runs on the server's side while Next() waits on the test's thread, so the
          // queue is touched under mu_. The lock ends before the notify, and the woken thread can
          // take it at once.
          std::lock_guard lock(mu_);
          accepted_.push_back(*ws);
        }
        cv_.notify_all();
        return res;
      });
    });
  }
  // The cancel has to come first: assigning an empty jthread joins the old one, and that join
  // would not end while Serve still runs. After it no handler can touch the queue or the mutex.
  ~FakeHostServer() {
    ctx_.Cancel();
    thread_ = {};
  }
  int port() const { return server_->Port(); }
  // Hands out sockets in the order they were accepted, one per call, so a test that opens several
  // bridges takes them in turn. After 20 s without one it returns null, and the test fails instead
  // of hanging.
  std::shared_ptr<WS> Next() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !accepted_.empty(); });
    if (accepted_.empty()) return nullptr;
    auto ws = accepted_.front();
    accepted_.pop_front();
    return ws;
  }

 private:
  std::unique_ptr<LocalServer> server_;
  Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<WS>> accepted_;
  std::jthread thread_;
};

// Records what the bridge asked for and answers as the test set it up.
class TestDialer : public Dialer {
 public:
  TestDialer(IO& io, int host_port) : io_(io), host_port_(host_port) {}

  // The address and fingerprint are written down before the outcome is decided, so a dial that is
  // told to fail is recorded as well. Whatever the URL says, the connection goes to the test's
  // host server on loopback.
  Result<std::shared_ptr<WS>> DialPinned(const Context&, const std::string& url,
                                         const std::string& fingerprint) override {
    {
      std::lock_guard lock(mu);
      pinned_urls.push_back(url + " " + fingerprint);
    }
    if (!pin_error.empty()) return Fail(pin_error);
    auto ws = Open(io_, host_port_, "/ws", {});
    if (!ws) return Fail("connection refused");
    return std::shared_ptr<WS>(ws);
  }
  // A non-zero relay_status plays a relay that answered with a refusal: 404 gives the text "status
  // 404" and the number 404 beside it, which lets the bridge tell that case from others. A
  // connection that could not be made carries 0.
  tl::expected<std::shared_ptr<WS>, DialFailure> DialBearer(const Context&, const std::string& url,
                                                            const std::string& token) override {
    {
      std::lock_guard lock(mu);
      relay_urls.push_back(url + " " + token);
    }
    if (relay_status) {
      return tl::unexpected(DialFailure{Error(Format("status %d", relay_status)), relay_status});
    }
    auto ws = Open(io_, host_port_, "/relay", {});
    if (!ws) return tl::unexpected(DialFailure{Error("connection refused"), 0});
    return std::shared_ptr<WS>(ws);
  }
  // Answers with one fixed server list, which the relay test expects to find again in the window's
  // first message. Change the two together.
  Result<std::string> GetBearer(const Context&, const std::string& url,
                                const std::string& token) override {
    {
      std::lock_guard lock(mu);
      ice_urls.push_back(url + " " + token);
    }
    if (!ice_error.empty()) return Fail(ice_error);
    return std::string(R"({"servers":[{"urls":["turn:relay.example:3478"],"username":"u"}]})");
  }

  // Guards the three lists, which the dials append to from the application's threads. The error
  // texts and relay_status are plain fields, so a test sets them before it opens the window they
  // are meant for.
  std::mutex mu;
  std::vector<std::string> pinned_urls, relay_urls, ice_urls;
  std::string pin_error, ice_error;
  int relay_status = 0;

 private:
  IO& io_;
  int host_port_;
};

class StreamTest : public testing::AppFixture {
 protected:
  // host_ is already listening when this runs, since members are built before SetUp, so its port
  // can go into the dialer. The dialer in turn must exist before StartApp, which hands it to the
  // application.
  void SetUp() override {
    dialer_ = std::make_shared<TestDialer>(io_, host_.port());
    StartApp({}, dialer_, [](App& app) {
      app.timing.account_loop = false;  // the tests set the account's computers
    });
  }
  // Opens the stream as the signed-in page would, with the key in the cookie. An empty origin
  // sends no Origin header at all. The query goes out as given, so the caller does the
  // percent-encoding. Null means the upgrade failed, and status then holds the HTTP answer.
  std::shared_ptr<WindowWS> Window(const std::string& query, std::string origin = "",
                                   int* status = nullptr) {
    std::vector<std::pair<std::string, std::string>> h = {{"Cookie", "ov=" + key_}};
    if (!origin.empty()) h.emplace_back("Origin", origin);
    return Open(io_, port_, "/api/stream?" + query, h, status);
  }
  // Feeds an announcement to the LAN handler as if it had arrived from the given address, with no
  // network involved. The port 27800 and that address are what the bridge later dials. A failed
  // ASSERT here leaves this helper, not the test that called it.
  void Sighting(const std::string& id, const std::string& name, const std::string& fp,
                const IP& from = IP::V4(192, 168, 7, 9)) {
    json a = {{"ID", id}, {"Name", name}, {"Port", 27800}, {"Fingerprint", fp}};
    ASSERT_TRUE(app_->lan().handle(a.dump(), from));
  }
  // The one error message the window hears, then the normal close.
  std::string ErrorOf(WindowWS& window) {
    // One 20 s limit covers both reads. The second read is needed for the close code too: the
    // peer's close frame is taken in by a read, so closeCode() is asked after that read has
    // failed.
    Context limit = Context::WithTimeout(Context(), std::chrono::seconds(20));
    auto m = window.Read(limit);
    if (!m) return "no message: " + m.error().message();
    json e = json::parse(*m, nullptr, false);
    EXPECT_EQ(e["t"], "error");
    auto next = window.Read(limit);
    EXPECT_FALSE(next);
    EXPECT_EQ(window.closeCode(), 1000);  // normal
    return e.value("error", "");
  }

  IO io_;
  FakeHostServer host_;
  std::shared_ptr<TestDialer> dialer_;
};

TEST_F(StreamTest, RefusesAnUpgradeFromAnotherOrigin) {
  Sighting("h1", "Den", "fp1");
  int status = 0;
  EXPECT_FALSE(Window("id=h1", "http://evil.example", &status));
  EXPECT_EQ(status, 403);
  // The name localhost leads to the same port, yet it is not the address the application gives as
  // its own, so it counts as another origin and is refused like a foreign site.
  EXPECT_FALSE(Window("id=h1", "http://localhost:" + std::to_string(port_), &status));
  EXPECT_EQ(status, 403);
  // No dial was recorded, which shows that the origin is checked before the bridge does any work
  // for the window.
  EXPECT_TRUE(dialer_->pinned_urls.empty());
  // The exact address passes, and the host server receiving a socket proves that the bridge went
  // on to dial.
  auto same = Window("id=h1", "http://" + app_->addr(), &status);
  ASSERT_TRUE(same);
  EXPECT_TRUE(host_.Next());
}

// The cases run in order against one application and build on each other: each arrange changes
// what the earlier ones left behind. Moving or removing one can change which step the later ones
// fail at.
TEST_F(StreamTest, TellsTheWindowWhyNoConnectionWasMade) {
  Sighting("lan1", "Den", "fp1");
  // "old" is known but has no sighting, so it is offline, and its name in the message comes from
  // the store. "moved" was stored with fp-first and is then sighted with fp-second, which must be
  // reported as a changed certificate rather than dialled.
  store_->Update([](persisted& p) {
    p.known["old"] = Known{.id = "old", .name = "Attic", .fingerprint = "fpold"};
    p.known["moved"] = Known{.id = "moved", .name = "Moved", .fingerprint = "fp-first"};
  });
  Sighting("moved", "Moved", "fp-second");
  app_->SetAccountComputers({{"a2", "Office", "fp2", "remote", true, Now()}});
  struct Case {
    const char* name;
    std::string query;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"unknown id", "id=nope", [] {}, std::string(bridge_text::kNotAvailable)},
      {"certificate changed", "id=moved", [] {}, std::string(kCertChanged)},
      {"offline", "id=old", [] {}, "Attic is offline."},
      {"pin failed", "id=lan1",
       [&] { dialer_->pin_error = "tls: certificate does not match this computer"; },
       std::string(bridge_text::kMismatch)},
      {"unreachable", "id=lan1", [&] { dialer_->pin_error = "connection refused"; },
       "Could not reach Den: connection refused"},
      {"not signed in", "id=acct:a2", [] {}, "Sign in to reach Office from outside your network."},
      {"home network only", "id=acct:a2",
       [&] {
         // The token is set now, yet the text stays the one for a missing sign-in: local_only
         // alone is enough to keep the bridge from the account's services.
         store_->Update([](persisted& p) {
           p.token = "tok";
           p.local_only = true;
         });
       },
       "Sign in to reach Office from outside your network."},
      {"ice request failed", "id=acct:a2",
       [&] {
         // The token from the case before stays in the store. Lifting local_only lets the bridge
         // get as far as the request for the ICE servers, which then fails.
         store_->Update([](persisted& p) { p.local_only = false; });
         dialer_->ice_error = "sign-in service: status 500";
       },
       "sign-in service: status 500"},
      {"relay says not online", "id=acct:a2",
       [&] {
         // With the ICE error cleared the bridge reaches the relay dial. A 404 there becomes "not
         // online"; the next case shows that another status, 502, is passed on as text.
         dialer_->ice_error.clear();
         dialer_->relay_status = 404;
       },
       "Office is not online."},
      {"relay fails otherwise", "id=acct:a2", [&] { dialer_->relay_status = 502; },
       "Could not reach Office: status 502"},
  };
  // Of the ten cases the last three get as far as the ICE request, which gives the count checked
  // after the loop. The state is arranged before the window opens because the bridge starts with
  // the upgrade.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto w = Window(c.query);
    ASSERT_TRUE(w);
    EXPECT_EQ(ErrorOf(*w), c.want);
  }
  // Without a token the sign-in service was never asked.
  EXPECT_EQ(dialer_->ice_urls.size(), 3u);
}

TEST_F(StreamTest, DialsTheSightingsAddressPinnedAndTheRelayWithItsServersFirst) {
  // An IPv6 address has to stand in brackets in a URL, or its colons would run into the port:
  // fd00::5 with port 27800 becomes [fd00::5]:27800.
  Sighting("v6", "Six", "fp6", *IP::Parse("fd00::5"));
  auto w = Window("id=v6");
  ASSERT_TRUE(w);
  // Waiting for the host's socket also orders the check below: the dialer records the URL before
  // it connects, so the list is complete once the socket is here.
  ASSERT_TRUE(host_.Next());
  EXPECT_THAT(dialer_->pinned_urls, ::testing::ElementsAre("wss://[fd00::5]:27800/ws fp6"));
  w->Close();

  // The account URL has a path of its own. Both requests must keep /base in front of their own
  // path, and the relay's must turn https into wss.
  store_->Update([](persisted& p) {
    p.token = "tok";
    p.account_url = "https://acct.example/base";
  });
  // The id holds a space to test the escaping both ways: the query acct%3Aa+2 decodes to "acct:a
  // 2", and the relay's address must carry the id without its prefix, encoded again as a+2.
  app_->SetAccountComputers({{"a 2", "Office", "fp2", "remote", true, Now()}});
  auto r = Window("id=acct%3Aa+2&invite=inv1");
  ASSERT_TRUE(r);
  auto host = host_.Next();
  ASSERT_TRUE(host);
  Context limit = Context::WithTimeout(Context(), std::chrono::seconds(20));
  // The host has sent nothing yet, so this message is the bridge's own: the ICE servers reach the
  // window ahead of the host's first word.
  auto first = r->Read(limit);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(json::parse(*first),
            json::parse(R"({"t":"ice","servers":[{"urls":["turn:relay.example:3478"],)"
                        R"("username":"u"}]})"));
  EXPECT_THAT(dialer_->ice_urls, ::testing::ElementsAre("https://acct.example/base/api/ice tok"));
  EXPECT_THAT(dialer_->relay_urls,
              ::testing::ElementsAre("wss://acct.example/base/api/connect?host=a+2 tok"));
  // The account's id is the one the host must answer as; the invite brings the token along.
  ASSERT_THAT(host->Write(R"({"t":"hello","nonce":"n1","host_id":"a 2"})", std::chrono::seconds(5)),
              IsOk());
  // The window takes the hello before it answers, so the bridge has certainly seen the host's
  // hello when the auth passes through.
  ASSERT_THAT(r->Read(limit), IsOk());
  // The window sends a bare auth message. The invite, token and key read on the host's side below
  // were therefore put in by the bridge.
  ASSERT_THAT(r->Write(R"({"t":"auth"})", std::chrono::seconds(5)), IsOk());
  auto auth = host->Read(limit);
  ASSERT_THAT(auth, IsOk());
  json a = json::parse(*auth);
  EXPECT_EQ(a["invite"], "inv1");
  EXPECT_EQ(a["token"], "tok");
  EXPECT_EQ(a["key"], store_->PublicKey());
}

TEST_F(StreamTest, AMessageOverOneMebibyteFromEitherSideEndsTheBridge) {
  Sighting("h1", "Den", "fp1");
  // The first text is exactly at the limit and must pass; the second is twice as long and must
  // not.
  const std::string big(kMaxMessage, 'x'), too_big(2 * kMaxMessage, 'y');
  for (bool from_host : {false, true}) {
    SCOPED_TRACE(from_host ? "from the host" : "from the window");
    auto w = Window("id=h1");
    ASSERT_TRUE(w);
    auto h = host_.Next();
    ASSERT_TRUE(h);
    // The test's own ends accept four times the limit, so a connection dropped over the 2 MiB text
    // can only be the bridge's doing.
    w->SetReadLimit(4 * kMaxMessage);
    h->SetReadLimit(4 * kMaxMessage);
    Context limit = Context::WithTimeout(Context(), std::chrono::seconds(30));
    WS& sender = from_host ? static_cast<WS&>(*h) : static_cast<WS&>(*w);
    WS& receiver = from_host ? static_cast<WS&>(*w) : static_cast<WS&>(*h);
    ASSERT_THAT(sender.Write(big, std::chrono::seconds(10)), IsOk());
    auto got = receiver.Read(limit);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->size(), big.size());
    (void)sender.Write(too_big, std::chrono::seconds(10));
    // Both ends are dropped: the next reads fail on each side.
    EXPECT_FALSE(receiver.Read(limit));
    EXPECT_FALSE(sender.Read(limit));
    // The failed reads above must come from the drop. Had the 30 s run out instead, they would
    // have failed just the same, and the test would prove nothing.
    EXPECT_FALSE(limit.Done());
  }
}

TEST_F(StreamTest, BridgesGiveBackTheirThreadsAndSockets) {
  Sighting("h1", "Den", "fp1");
  // One bridge through, both ends hung up by the window, then one plain request (which also
  // lets the server collect the connection threads that have finished).
  auto one = [&] {
    auto w = Window("id=h1");
    ASSERT_TRUE(w);
    auto h = host_.Next();
    ASSERT_TRUE(h);
    w->Close();
    Context limit = Context::WithTimeout(Context(), std::chrono::seconds(20));
    EXPECT_FALSE(h->Read(limit));  // the bridge dropped the host's side too
    EXPECT_FALSE(limit.Done());
  };
  // An unknown id gets an error and a close without a dial, so this leaves no socket in the host
  // server's queue. Reading until failure waits for that close.
  auto settle = [&] {
    auto w = Window("id=nope");
    ASSERT_TRUE(w);
    Context limit = Context::WithTimeout(Context(), std::chrono::seconds(20));
    while (w->Read(limit)) {
    }
  };
  // One round goes before the baseline, so threads and sockets that are set up once on first use
  // are already counted in it.
  one();
  settle();
  auto before = orvane::testing::ProcessUsage();
  // Forty rounds make a leak plain: one thread or descriptor lost per bridge would leave the count
  // 40 above the baseline.
  for (int i = 0; i < 40; ++i) one();
  orvane::testing::Usage now;
  EXPECT_TRUE(orvane::testing::Eventually(
      [&] {
        // Threads end a little after their connection closes, so each poll sends another request
        // to have the finished ones collected before it counts again.
        settle();
        now = orvane::testing::ProcessUsage();
        return now.threads <= before.threads && now.fds <= before.fds;
      },
      std::chrono::seconds(30)))
      << "before: " << before.String() << "\nafter: " << now.String();
}

}  // namespace
}  // namespace orvane::app
