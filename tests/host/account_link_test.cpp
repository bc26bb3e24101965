// The host's account link against the real sign-in service (started in this process, in this
// test's network namespace): sign-in with the mailed confirmation, the trusted list and the
// sessions it ends, the guests' check, the /acct/ proxy, and the relay link. A scripted
// stand-in of the service serves only the faults the real one cannot be made to show.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "account/fixture.h"
#include "account/http.h"
#include "host/account_state.h"
#include "host/service_wire.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "test_host.h"

namespace orvane::testing {
namespace {

constexpr char kEmail[] = "ann@example.org";

// The threads of this process now.
int ProcessThreads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// An address of this test's namespace, on its loopback device, that the service can listen on.
bool AddAddress(const std::string& ip) {
  Child c({"/usr/sbin/ip", "addr", "replace", ip + "/32", "dev", "lo"});
  int rc = c.Wait(std::chrono::seconds(20));
  EXPECT_EQ(rc, 0) << c.Output();
  return rc == 0;
}

struct Linked {
  explicit Linked(const std::string& address = "127.0.0.1", const std::string& mode = "local")
      : svc({}, *ParseTime("2024-03-01T18:00:00Z"), address == "127.0.0.1" ? address : "0.0.0.0") {
    EXPECT_TRUE(svc.ok()) << svc.error();
    {
      std::lock_guard lock(*t.host->Cfg);
      t.host->Cfg->AccountURL = "http://" + address + ":" + std::to_string(svc.port());
      t.host->Cfg->Mode = mode;
    }
    t.host->accountTimes.sync = 100ms;
    t.host->accountTimes.confirm = 20ms;
    t.host->accountTimes.conditions = 50ms;
  }
  ~Linked() {
    loops.Cancel();
    account_loop = {};
    relay_loop = {};
  }
  void StartAccountLoop() {
    account_loop = std::jthread([this] { t.host->AccountLoop(loops); });
  }
  void StartRelayLoop() {
    relay_loop = std::jthread([this] { t.host->RelayLoop(loops); });
  }
  std::string Token() {
    std::lock_guard lock(*t.host->Cfg);
    return t.host->Cfg->AccountTok;
  }
  std::set<std::string> AccountTrusted() {
    std::lock_guard lock(*t.host->Cfg);
    return t.host->Cfg->AcctTrust ? host::DeviceIDs(*t.host->Cfg->AcctTrust)
                                  : std::set<std::string>{};
  }
  // Signs the host in through the mail path; its token.
  std::string SignInHost() {
    EXPECT_THAT(t.host->HostSignIn(kEmail), IsOk());
    auto d = svc.Decide(svc.mail().LastCode(), "allow");
    EXPECT_TRUE(d && d->status == 200);
    EXPECT_TRUE(Eventually([&] { return !Token().empty(); }));
    return Token();
  }
  // A viewer device of the account: its key and its token.
  struct Device {
    DeviceKey key;
    std::string token;
    std::string id() const { return keyID(key.Public()); }
  };
  Device SignInDevice(const std::string& name) {
    Device d;
    d.token = svc.SignIn("viewer", kEmail, name, d.key.Public());
    EXPECT_FALSE(d.token.empty());
    return d;
  }
  // Revokes a device of the account as the account's owner does from another device.
  void Revoke(const Device& by, const Device& gone) {
    auto dev = svc.store().DeviceByToken(hashToken(gone.token));
    ASSERT_TRUE(dev && *dev);
    auto a = svc.Post("/api/devices/revoke", {{"ID", (*dev)->id}}, by.token);
    ASSERT_TRUE(a && a->status == 200) << (a ? a->body : a.error().message());
  }
  // A viewer of d admitted as a trusted device (no pairing code asked).
  std::unique_ptr<Viewer> Admit(const Device& d, const std::string& name) {
    auto v = std::make_unique<Viewer>(port);
    v->key = d.key;
    v->Auth(name);
    Json r = v->Next();
    EXPECT_EQ(r["t"], "ready") << r.dump();
    return v;
  }
  // The reason of the `bye` that ends v's session.
  static std::string ByeReason(Viewer& v) {
    for (;;) {
      Json m = v.Next();
      if (m["t"] == "bye") return m.value("error", "");
      if (m["t"].get<std::string>().starts_with("<")) return m["t"];
    }
  }
  bool Live(const std::string& device_id) {
    for (const auto& s : t.host->registry.snapshot())
      if (s->DeviceID == device_id) return true;
    return false;
  }

  acct::Service svc;
  TestHost t;
  int port = t.Start();
  Context loops;
  std::jthread account_loop, relay_loop;
};

TEST(AccountLink, SignedInHostTrustsTheAccountsDevicesUntilTheyAreRevoked) {
  Linked l;
  auto laptop = l.SignInDevice("Laptop");
  auto phone = l.SignInDevice("Phone");
  std::string token = l.SignInHost();
  std::string key;
  {
    std::lock_guard lock(*l.t.host->Cfg);
    key = l.t.host->Cfg->AccountKey;
    EXPECT_EQ(l.t.host->Cfg->AccountEm, kEmail);
  }
  EXPECT_TRUE(std::regex_match(key, std::regex("host-[0-9a-f]{96}"))) << key;

  l.StartAccountLoop();
  ASSERT_TRUE(Eventually([&] { return l.AccountTrusted().size() == 2; }));
  EXPECT_EQ(l.AccountTrusted(), (std::set<std::string>{laptop.id(), phone.id()}));
  // The heartbeat reached the service.
  auto host_dev = l.svc.store().DeviceByToken(hashToken(token));
  ASSERT_TRUE(host_dev && *host_dev);
  EXPECT_EQ((*host_dev)->name, "Desk");
  EXPECT_EQ((*host_dev)->fingerprint, l.t.tls.fingerprint);

  // Admitted without a pairing code; revoked, the session ends at the next cycle.
  auto v = l.Admit(laptop, "Laptop");
  auto p = l.Admit(phone, "Phone");
  l.Revoke(phone, laptop);
  EXPECT_EQ(Linked::ByeReason(*v), "device signed out");
  EXPECT_EQ(l.AccountTrusted(), (std::set<std::string>{phone.id()}));
  EXPECT_TRUE(l.Live(phone.id()));
  // The stored list is the new one.
  auto saved = json::Parse(ReadFile(l.t.dir / "host.json"));
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ((*saved)["account_trusted"].size(), 1u);

  // A second sign-in keeps the account key made by the first.
  ASSERT_THAT(l.t.host->HostSignIn(kEmail), IsOk());
  std::lock_guard lock(*l.t.host->Cfg);
  EXPECT_EQ(l.t.host->Cfg->AccountKey, key);
}

TEST(AccountLink, OneDeviceSwappedForAnotherIsAChange) {
  // The loop is not running: each cycle is run by hand.
  Linked l;
  auto laptop = l.SignInDevice("Laptop");
  l.SignInHost();
  l.t.host->accountSync(l.loops);
  ASSERT_EQ(l.AccountTrusted(), (std::set<std::string>{laptop.id()}));
  auto v = l.Admit(laptop, "Laptop");

  // In one cycle the laptop goes and a tablet comes: the count stays one.
  auto tablet = l.SignInDevice("Tablet");
  l.Revoke(tablet, laptop);
  l.t.host->accountSync(l.loops);
  EXPECT_EQ(Linked::ByeReason(*v), "device signed out");
  EXPECT_EQ(l.AccountTrusted(), (std::set<std::string>{tablet.id()}));
  auto saved = json::Parse(ReadFile(l.t.dir / "host.json"));
  ASSERT_THAT(saved, IsOk());
  ASSERT_EQ((*saved)["account_trusted"].size(), 1u);
  EXPECT_EQ((*saved)["account_trusted"][0]["id"], tablet.id());
}

TEST(AccountLink, RefusedTokenAndSignOutEndOnlyTheAccountsSessions) {
  Linked l;
  auto laptop = l.SignInDevice("Laptop");
  l.SignInHost();
  l.t.host->accountSync(l.loops);
  ASSERT_EQ(l.AccountTrusted().size(), 1u);

  struct Case {
    const char* name;
    std::function<void()> drop;
  };
  const Case cases[] = {
      // The account dropped the host: its token is answered 401.
      {"token refused",
       [&] {
         ASSERT_THAT(l.t.host->SetAccount(kEmail, "no-such-token"), IsOk());
         std::string path = l.t.dir / "process.log";
         auto file = log::OpenFile(path, 0);
         ASSERT_THAT(file, IsOk());
         log::SetOutput(*file);
         for (int i = 0; i < 3; ++i) l.t.host->accountSync(l.loops);
         log::SetOutput(nullptr);
         // Said once, not at every cycle; the token stays (the person may sign in again).
         std::string text = ReadFile(path);
         std::regex refused("refused this PC's token");
         EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), refused),
                                 std::sregex_iterator()),
                   1)
             << text;
         EXPECT_EQ(l.Token(), "no-such-token");
       }},
      // Signed out here: no loop runs afterwards to notice.
      {"signed out", [&] { ASSERT_THAT(l.t.host->SignOut(), IsOk()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to signed in with the device trusted, plus a paired device that must stay.
    std::string token = l.svc.SignIn("host", kEmail, "Desk", [&] {
      std::lock_guard lock(*l.t.host->Cfg);
      return l.t.host->Cfg->AccountKey;
    }());
    ASSERT_THAT(l.t.host->SetAccount(kEmail, token), IsOk());
    l.t.host->accountSync(l.loops);
    ASSERT_EQ(l.AccountTrusted().size(), 1u);
    auto v = l.Admit(laptop, "Laptop");
    Linked::Device paired;
    l.t.host->addPaired(paired.key.Public(), "Paired");
    auto pv = l.Admit(paired, "Paired");

    c.drop();
    EXPECT_EQ(Linked::ByeReason(*v), "device signed out");
    EXPECT_TRUE(l.AccountTrusted().empty());
    EXPECT_TRUE(l.Live(paired.id()));
    l.t.host->kickDevice(paired.id());
  }
}

TEST(AccountLink, GuestsAccountCheck) {
  Linked l;
  auto laptop = l.SignInDevice("Laptop");
  auto who = l.t.host->whoami(l.loops, laptop.token);
  ASSERT_THAT(who, IsOk());
  EXPECT_EQ(who->email, kEmail);
  EXPECT_EQ(who->key, laptop.key.Public());
  auto nobody = l.t.host->whoami(l.loops, "forged");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(), "sign in with your email first");
}

host::Response Proxy(host::Host& h, const std::string& method, const std::string& target,
                     const std::string& body = "", const std::string& token = "") {
  host::Request r;
  r.method = method;
  r.target = target;
  r.path = target.substr(0, target.find('?'));
  if (auto q = target.find('?'); q != std::string::npos) r.query = target.substr(q + 1);
  r.peer = "192.168.1.20";
  r.body = body;
  if (!token.empty()) r.headers.Set("Authorization", "Bearer " + token);
  return h.Handler()(r);
}

TEST(AccountLink, ProxyForwardsTheBrowsersSignInWithItsAddress) {
  Linked l;
  auto laptop = l.SignInDevice("Laptop");
  Json signin = {
      {"kind", "viewer"}, {"email", kEmail}, {"name", "Browser"}, {"key", DeviceKey().Public()}};
  auto res = Proxy(*l.t.host, "POST", "/acct/api/signin", signin.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  auto answer = json::Parse(res.body);
  ASSERT_THAT(answer, IsOk());
  ASSERT_EQ((*answer)["status"], "pending");
  auto pending = l.svc.store().FindSignin((*answer)["wait"].get<std::string>());
  ASSERT_TRUE(pending && *pending);
  // The host is on the service's machine here, so the service takes the named address as the
  // caller's.
  EXPECT_EQ((*pending)->ip, "192.168.1.20");

  // The wait's query goes as it came; the device's token with /api/me.
  auto wait = Proxy(*l.t.host, "GET",
                    "/acct/api/signin/wait?id=" + (*answer)["wait"].get<std::string>() +
                        "&w=" + (*answer)["wait_secret"].get<std::string>());
  EXPECT_EQ(wait.status, 200) << wait.body;
  EXPECT_NE(wait.body.find("pending"), std::string::npos) << wait.body;
  auto me = Proxy(*l.t.host, "GET", "/acct/api/me", "", laptop.token);
  EXPECT_EQ(me.status, 200);
  EXPECT_NE(me.body.find(kEmail), std::string::npos) << me.body;
  auto refused = Proxy(*l.t.host, "GET", "/acct/api/me", "", "forged");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Proxy(*l.t.host, "GET", "/acct/api/hosts/beat").body, "404 page not found\n");
}

TEST(AccountLink, LocalOnlyModeUsesOnlyAServiceOnThisNetwork) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {{"203.0.113.5", false}, {"192.168.1.10", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ASSERT_TRUE(AddAddress(c.address));
    // Signed in (in remote mode, where any address is allowed), then switched to local-only.
    Linked l(c.address, "remote");
    std::string token = l.SignInHost();
    // The cycle that follows the sign-in has beaten once.
    auto last_beat = [&] {
      auto d = l.svc.store().DeviceByToken(hashToken(token));
      return d && *d ? (*d)->last_beat : ZeroTime();
    };
    ASSERT_TRUE(Eventually([&] { return last_beat() != ZeroTime(); }));
    {
      std::lock_guard lock(*l.t.host->Cfg);
      l.t.host->Cfg->Mode = "local";
    }
    Time before = last_beat();
    l.svc.Advance(std::chrono::seconds(1));
    EXPECT_EQ(l.t.host->accountAllowed(), c.allowed);
    auto signin = l.t.host->HostSignIn(kEmail);
    auto proxied = Proxy(*l.t.host, "GET", "/acct/api/me", "", token);
    l.t.host->accountSync(l.loops);
    if (c.allowed) {
      EXPECT_THAT(signin, IsOk());
      EXPECT_EQ(proxied.status, 200);
      EXPECT_GT(last_beat(), before);
    } else {
      ASSERT_FALSE(signin);
      EXPECT_EQ(signin.error().message(), host::kLocalOnlyRefusal);
      EXPECT_EQ(proxied.status, 503);
      EXPECT_EQ(proxied.body,
                R"({"error":"Local-only mode: the sign-in service is not on this network"})");
      EXPECT_EQ(last_beat(), before);
      auto who = l.t.host->whoami(l.loops, token);
      ASSERT_FALSE(who);
      EXPECT_EQ(who.error().message(), host::kLocalOnlyRefusal);
    }
  }
}

// Cancels the contexts when it goes: declared after the task that waits on them, it lets that
// task end before it is joined, also when an assertion returns early.
struct Stopper {
  std::vector<Context*> contexts;
  ~Stopper() {
    for (auto* c : contexts) c->Cancel();
  }
};

// A stand-in of the service that answers as the test scripts it.
struct StandIn {
  explicit StandIn(account::Handler h) {
    account::ServeOptions so;
    so.port = 0;
    so.handler = std::move(h);
    std::promise<int> bound;
    auto f = bound.get_future();
    so.listening = [&bound](int p) { bound.set_value(p); };
    thread = std::jthread([this, so, &bound] {
      if (!account::Serve(ctx, so)) bound.set_value(-1);
    });
    port = f.get();
  }
  ~StandIn() {
    ctx.Cancel();
    thread = {};
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  Context ctx;
  std::jthread thread;
  int port = 0;
};

account::Response Body(int status, std::string body) {
  account::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(AccountLink, BadAnswersAreLoggedAndChangeNothing) {
  std::atomic<int> requests{0};
  std::mutex mu;
  std::string answer;  // guarded by mu
  int status = 200;    // guarded by mu
  StandIn s([&](account::Request&) {
    ++requests;
    std::lock_guard lock(mu);
    return Body(status, answer);
  });
  TestHost t;
  Linked::Device laptop;
  {
    std::lock_guard lock(*t.host->Cfg);
    t.host->Cfg->AccountURL = s.url();
    t.host->Cfg->AccountTok = "tok";
    t.host->Cfg->AcctTrust = {proto::Device{keyID(laptop.key.Public()), "Laptop",
                                            laptop.key.Public(), "account", ZeroTime()}};
  }
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"not JSON", 200, "<html>hello</html>"},
      {"wrong type", 200, R"({"devices":"all of them"})"},
      {"device of wrong type", 200, R"({"devices":[{"key":["x"]}]})"},
      {"huge", 200, R"({"devices":[{"name":")" + std::string(2 << 20, 'x') + R"("}]})"},
      {"a proxy's 502", 502, "bad gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      status = c.status;
      answer = c.body;
    }
    int before = requests;
    t.host->accountSync(Context{});
    EXPECT_GT(requests, before);
    std::lock_guard lock(*t.host->Cfg);
    ASSERT_TRUE(t.host->Cfg->AcctTrust);
    EXPECT_EQ(t.host->Cfg->AcctTrust->size(), 1u);
  }
  // Keys in odd letter case are the same keys.
  {
    std::lock_guard lock(mu);
    status = 200;
    answer = R"({"DEVICES":[{"NAME":"Phone","KEY":"BBBB"}]})";
  }
  t.host->accountSync(Context{});
  std::lock_guard lock(*t.host->Cfg);
  ASSERT_TRUE(t.host->Cfg->AcctTrust && t.host->Cfg->AcctTrust->size() == 1u);
  EXPECT_EQ((*t.host->Cfg->AcctTrust)[0].ID, keyID("BBBB"));
}

TEST(AccountLink, ProxyCutsAnswersAndGivesUpOnAServiceThatNeverAnswers) {
  std::atomic<size_t> got_body{0};
  std::string forwarded_ip;
  std::mutex mu;
  Context never;
  StandIn s([&](account::Request& r) {
    if (r.path == "/api/me") {
      never.Wait();  // accepted, never answered
      return Body(200, "{}");
    }
    got_body = r.body.size();
    {
      std::lock_guard lock(mu);
      forwarded_ip = r.headers.Get("X-Real-IP");
    }
    return Body(200, std::string(3 << 20, 'a'));
  });
  TestHost t;
  {
    std::lock_guard lock(*t.host->Cfg);
    t.host->Cfg->AccountURL = s.url();
  }
  auto big = Proxy(*t.host, "POST", "/acct/api/signin", std::string(40000, 'b'));
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), host::kProxyAnswerLimit);
  EXPECT_EQ(got_body, host::kProxyRequestLimit);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(forwarded_ip, "192.168.1.20");
  }
  auto start = std::chrono::steady_clock::now();
  auto silent = Proxy(*t.host, "GET", "/acct/api/me");
  EXPECT_EQ(silent.status, 502);
  EXPECT_EQ(silent.body, R"({"error":"sign-in service not reachable"})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  never.Cancel();
}

TEST(RelayLink, GarbageIsIgnoredAndAFloodOfCallsIsCappedAtEight) {
  std::mutex mu;
  std::condition_variable cv;
  int links = 0;                        // guarded by mu
  int answering = 0;                    // guarded by mu: answer sockets open now
  int most_answering = 0;               // guarded by mu
  std::vector<std::string> answer_ids;  // guarded by mu
  std::string answer_auth;              // guarded by mu
  Context release;                      // ends the held answers
  StandIn s([&](account::Request& r) {
    if (r.path == "/api/ice") return Body(200, R"({"servers":[]})");
    auto ws = r.upgrade();
    if (!ws) return Body(400, "not a websocket");
    account::Response done;
    done.upgraded = true;
    if (r.path == "/api/hosts/link") {
      {
        std::lock_guard lock(mu);
        ++links;
        cv.notify_all();
      }
      auto send = [&](const std::string& text) { (void)(*ws)->Write({text, true}, 5s); };
      for (const char* junk : {"garbage", "[1,2]", R"({"t":"call"})", R"({"t":"call","id":""})",
                               R"({"t":"hangup","id":"x"})", R"({"t":"call","id":5})"})
        send(junk);
      for (int i = 0; i < 1000; ++i)
        send(R"({"t":"call","id":"c)" + std::to_string(i) + R"( &x","from":"caller"})");
      (void)(*ws)->Read(release);
      return done;
    }
    if (r.path == "/api/hosts/answer") {
      {
        std::lock_guard lock(mu);
        ++answering;
        most_answering = std::max(most_answering, answering);
        answer_ids.push_back(account::QueryValue(r.query, "id"));
        answer_auth = r.headers.Get("Authorization");
        cv.notify_all();
      }
      (void)(*ws)->Read(release);  // the host's hello, then nothing until released
      (void)(*ws)->Read(release);
      std::lock_guard lock(mu);
      --answering;
      cv.notify_all();
    }
    return done;
  });
  TestHost t;
  {
    std::lock_guard lock(*t.host->Cfg);
    t.host->Cfg->AccountURL = s.url();
    t.host->Cfg->AccountTok = "tok";
    t.host->Cfg->Mode = "remote";
  }
  t.host->accountTimes.conditions = 50ms;
  int threads_before = ProcessThreads();
  Context loop;
  std::jthread relay([&] { t.host->RelayLoop(loop); });
  Stopper stop{{&release, &loop}};
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return answering == host::kMaxRelayedCalls; }));
  }
  // The dropped calls are not answered later, and the link (which goes on) was dialled once.
  ASSERT_TRUE(Eventually([&] { return t.host->relayedCalls() == host::kMaxRelayedCalls; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(links, 1);
    EXPECT_EQ(most_answering, host::kMaxRelayedCalls);
    ASSERT_FALSE(answer_ids.empty());
    // Escaped on the way, decoded by the service.
    EXPECT_TRUE(std::regex_match(answer_ids[0], std::regex("c[0-9]+ &x"))) << answer_ids[0];
    EXPECT_EQ(answer_auth, "Bearer tok");
  }
  EXPECT_LT(ProcessThreads(), threads_before + 40 * host::kMaxRelayedCalls);
  release.Cancel();
  loop.Cancel();
  relay = {};
  EXPECT_EQ(t.host->relayedCalls(), 0);
}

TEST(RelayLink, ACallWithoutAnAddressIsFromTheInternet) {
  DeviceKey viewer;
  std::promise<Json> ready_seen;
  Context release;
  StandIn s([&](account::Request& r) {
    if (r.path == "/api/ice") return Body(200, R"({"servers":[]})");
    auto ws = r.upgrade();
    if (!ws) return Body(400, "not a websocket");
    account::Response done;
    done.upgraded = true;
    if (r.path == "/api/hosts/link") {
      (void)(*ws)->Write({R"({"t":"call","id":"c1","from":"ann"})", true}, 5s);
      (void)(*ws)->Read(release);
      return done;
    }
    // The caller, as the service passes its messages on: a paired device signing in.
    auto hello = (*ws)->Read(release);
    if (!hello) return done;
    Json h = Json::parse(hello->data);
    Json auth = {
        {"t", "auth"},
        {"key", viewer.Public()},
        {"sig", viewer.Sign(host::AuthPayload(h.value("host_id", ""), h.value("nonce", "")))},
        {"name", "Laptop"}};
    (void)(*ws)->Write({auth.dump(), true}, 5s);
    for (;;) {
      auto m = (*ws)->Read(release);
      if (!m) return done;
      Json j = Json::parse(m->data);
      if (j["t"] == "ready" || j["t"] == "error") {
        ready_seen.set_value(j);
        break;
      }
    }
    (void)(*ws)->Read(release);
    return done;
  });
  // The relay engine takes no loopback address for its candidates: the host gets another one.
  ASSERT_TRUE(AddAddress("198.51.100.7"));
  TestHost t;
  t.host->addPaired(viewer.Public(), "Laptop");
  {
    std::lock_guard lock(*t.host->Cfg);
    t.host->Cfg->AccountURL = s.url();
    t.host->Cfg->AccountTok = "tok";
    t.host->Cfg->Mode = "remote";
  }
  Context loop;
  std::jthread relay([&] { t.host->RelayLoop(loop); });
  Stopper stop{{&release, &loop}};
  auto ready = ready_seen.get_future();
  ASSERT_EQ(ready.wait_for(60s), std::future_status::ready);
  Json got = ready.get();
  EXPECT_EQ(got["t"], "ready") << got.dump();
  auto live = t.host->registry.snapshot();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]->IP, "internet");
  EXPECT_TRUE(live[0]->remote.has_value());
  release.Cancel();
  loop.Cancel();
  relay = {};
  // The session's end is written by its own task once the dialled socket has gone.
  EXPECT_TRUE(Eventually([&] {
    return t.SessionsLog().find("Laptop (internet) ended: ") != std::string::npos;
  })) << t.SessionsLog();
}

}  // namespace
}  // namespace orvane::testing
