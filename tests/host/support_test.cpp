// Remote support on a real host over HTTPS and WebSockets: packages through the admin API, a
// support program's connection waiting at the hub, the owner taking it, and everyone else who
// must not list or take a waiting person.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/person.h"
#include "host/support.h"
#include "host/test_host.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/matchers.h"
#include "support/process_usage.h"

namespace orvane::host {
namespace {

using namespace std::chrono_literals;
using testing::DeviceKey;
using testing::Eventually;
using testing::Fetch;
using testing::FetchOptions;
using testing::HTTPAnswer;
using testing::TestHost;
using testing::WSClient;

class NoPerson final : public PersonCheck {
 public:
  bool AtThisPC(const Request&) override { return false; }
};

HTTPAnswer Post(int port, const std::string& action, const Json& body) {
  FetchOptions opt;
  opt.method = "POST";
  opt.headers = {{"X-Orvane", "1"}, {"Content-Type", "application/json"}};
  opt.body = body.dump();
  auto a = Fetch(port, "/api/admin/" + action, opt);
  EXPECT_THAT(a, IsOk());
  return a ? *a : HTTPAnswer{};
}

// A package made through the admin API, as the owner's page downloads it.
Json MakePackage(int port, const std::string& name) {
  HTTPAnswer a = Post(port, "supportpkg", {{"Name", name}});
  EXPECT_EQ(a.status, 200) << a.body;
  return Json::parse(a.body, nullptr, false);
}

Json Waiting(int port, FetchOptions opt = {}) {
  auto a = Fetch(port, "/api/support", opt);
  EXPECT_THAT(a, IsOk());
  if (!a || a->status != 200) return Json{{"status", a ? a->status : 0}};
  return Json::parse(a->body, nullptr, false);
}

// A support program's socket at the hub.
std::unique_ptr<WSClient> Arrive(int port, const std::string& token) {
  WSClient::Options opt;
  opt.path = "/support/hub?token=" + token;
  auto c = WSClient::Dial(port, opt);
  EXPECT_THAT(c, IsOk());
  return c ? std::move(*c) : nullptr;
}

// Waits until the hub lists n people.
bool WaitListed(int port, size_t n) {
  return Eventually([&] { return Waiting(port).size() == n && Waiting(port).is_array(); });
}

std::unique_ptr<WSClient> Take(int port, const std::string& id) {
  WSClient::Options opt;
  opt.path = "/support/connect?id=" + id;
  auto c = WSClient::Dial(port, opt);
  return c ? std::move(*c) : nullptr;
}

TEST(SupportPackage, MadeRevokedAndRefusedThroughTheAdminAPI) {
  TestHost t;
  t.host->LanIPs = [] { return std::vector<std::string>{"192.168.1.20", "10.0.0.5"}; };
  int port = t.Start();
  ASSERT_NE(port, 0);

  for (const std::string& bad : {std::string(), std::string("   "), std::string(41, 'x')}) {
    SCOPED_TRACE(bad.size());
    HTTPAnswer a = Post(port, "supportpkg", {{"Name", bad}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "give the person a name\n");
  }
  HTTPAnswer made = Post(port, "supportpkg", {{"name", "  Grandma  "}});
  ASSERT_EQ(made.status, 200);
  // The keys in the package's own order, the hubs "192.168." first with the port.
  auto pkg = OrderedJson::parse(made.body, nullptr, false);
  std::vector<std::string> keys;
  for (const auto& [k, v] : pkg.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "helper", "hubs", "fingerprint", "token"}));
  EXPECT_EQ(pkg["name"], "Grandma");
  EXPECT_EQ(pkg["helper"], "Desk");
  EXPECT_EQ(pkg["hubs"],
            (Json{Format("https://192.168.1.20:%d", port), Format("https://10.0.0.5:%d", port)}));
  EXPECT_EQ(pkg["fingerprint"], t.tls.fingerprint);
  std::string token = pkg["token"];
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Stored as its hash only, also on disk.
  std::string stored = testing::ReadFile(t.dir / "host.json");
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_NE(stored.find(hashToken(token)), std::string::npos);

  // A second package for the same name is a token of its own; revoking one leaves the other.
  Json second = MakePackage(port, "Grandma");
  ASSERT_NE(second["token"], token);
  auto found = t.host->findSupportToken(token);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(Post(port, "supportrevoke", {{"id", found->ID}}).body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Post(port, "supportrevoke", {{"ID", "nosuchid"}}).status, 200);
  EXPECT_FALSE(t.host->findSupportToken(token).has_value());
  EXPECT_TRUE(t.host->findSupportToken(second["token"]).has_value());
  Json state = Json::parse(Fetch(port, "/api/admin/state")->body, nullptr, false);
  ASSERT_EQ(state["support_tokens"].size(), 1u);
  EXPECT_EQ(state["support_tokens"][0]["name"], "Grandma");
  EXPECT_FALSE(state["support_tokens"][0].contains("hash"));
  EXPECT_NE(t.SessionsLog().find("support: package made for Grandma\n"), std::string::npos);

  // Without a LAN address the hubs are JSON null.
  t.host->LanIPs = [] { return std::vector<std::string>{}; };
  EXPECT_TRUE(MakePackage(port, "Tom")["hubs"].is_null());

  // A save that fails is reported, for the package and for revoking.
  std::filesystem::path file = t.dir / "host.json";
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "blocked");
  for (const auto& action : {"supportpkg", "supportrevoke"}) {
    SCOPED_TRACE(action);
    HTTPAnswer a = Post(port, action, {{"Name", "Ann"}, {"ID", "x"}});
    EXPECT_EQ(a.status, 500);
    EXPECT_NE(a.body.find("save"), std::string::npos) << a.body;
  }
}

TEST(SupportHub, RefusesEveryTokenThatIsNotAPackagesOwn) {
  TestHost t;
  int port = t.Start();
  ASSERT_NE(port, 0);
  std::string token = MakePackage(port, "Grandma")["token"];
  std::string upper = token;
  for (char& c : upper) c = char(std::toupper(c));
  for (const std::string& bad :
       {std::string(), token.substr(0, 47), token + "0", upper, token.substr(0, 24),
        std::string(48, '0'), token + "%00", std::string(5000, 'a')}) {
    SCOPED_TRACE(bad.substr(0, 60));
    WSClient::Options opt;
    opt.path = "/support/hub?token=" + bad;
    auto c = WSClient::Dial(port, opt);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), "status 403");
  }
  EXPECT_TRUE(WaitListed(port, 0));
}

// The whole way of one person: waiting (listed, messages dropped), taken by the owner (no
// longer listed, a second viewer refused), joined both ways, ended from either side.
TEST(SupportHub, ACallerWaitsIsTakenAndJoinedToTheViewer) {
  TestHost t;
  int port = t.Start();
  ASSERT_NE(port, 0);
  Json pkg = MakePackage(port, "Grandma");
  std::string token = pkg["token"];

  auto zed = Arrive(port, MakePackage(port, "Zed")["token"]);
  auto caller = Arrive(port, token);
  ASSERT_TRUE(caller && zed);
  ASSERT_TRUE(WaitListed(port, 2));
  Json list = Waiting(port);
  EXPECT_EQ(list[0]["name"], "Grandma");  // by name
  EXPECT_EQ(list[1]["name"], "Zed");
  std::string id = list[0]["id"];
  EXPECT_EQ(id.size(), 8u);
  EXPECT_TRUE(ParseTime(list[0]["since"].get<std::string>()).has_value());
  Json state = Json::parse(Fetch(port, "/api/admin/state")->body, nullptr, false);
  EXPECT_EQ(state["support_waiting"], list);

  // Said before anybody listens: never reaches the viewer.
  ASSERT_TRUE(caller->Send({{"t", "hello"}, {"nonce", "early"}}).has_value());
  // Revoking the package leaves the connected person alone.
  auto stored = t.host->findSupportToken(token);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(Post(port, "supportrevoke", {{"ID", stored->ID}}).status, 200);

  auto viewer = Take(port, id);
  ASSERT_TRUE(viewer);
  auto attach = caller->Read();
  ASSERT_THAT(attach, IsOk());
  EXPECT_EQ(*attach, (Json{{"t", "attach"}}));
  ASSERT_TRUE(WaitListed(port, 1));
  auto second = Take(port, id);
  EXPECT_FALSE(second);

  ASSERT_TRUE(caller->Send({{"t", "hello"}, {"nonce", "n1"}}).has_value());
  auto got = viewer->Read();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ((*got)["nonce"], "n1");
  ASSERT_TRUE(viewer->Send({{"t", "auth"}, {"name", "Owner"}}).has_value());
  got = caller->Read();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ((*got)["name"], "Owner");

  // The person leaves: the viewer's socket goes too.
  caller->Close();
  EXPECT_TRUE(viewer->ExpectClosed().has_value());
  EXPECT_TRUE(Eventually([&] {
    return t.SessionsLog().find("support: session with Grandma ended\n") != std::string::npos;
  }));
  std::string log = t.SessionsLog();
  EXPECT_NE(log.find("support: Grandma is waiting for help\n"), std::string::npos);
  EXPECT_NE(log.find("support: connecting to Grandma\n"), std::string::npos);

  // The revoked package cannot come back; the viewer leaving ends the other person's session.
  auto again = WSClient::Dial(port, WSClient::Options{"", "", "/support/hub?token=" + token});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "status 403");
  std::string zed_id = Waiting(port)[0]["id"];
  auto owner = Take(port, zed_id);
  ASSERT_TRUE(owner);
  ASSERT_THAT(zed->Read(), IsOk());  // attach
  owner->Close();
  EXPECT_TRUE(zed->ExpectClosed().has_value());
  // A caller that leaves while waiting is gone from the list at once.
  auto late = Arrive(port, MakePackage(port, "Late")["token"]);
  ASSERT_TRUE(WaitListed(port, 1));
  late->Close();
  EXPECT_TRUE(WaitListed(port, 0));
}

TEST(SupportHub, PingsEveryTwentySecondsWhileWaiting) {
  auto clock = std::make_shared<testing::FakeClock>();  // outlives the host's threads
  TestHost t;
  t.host->SupportClock = clock.get();
  int port = t.Start();
  ASSERT_NE(port, 0);
  auto caller = Arrive(port, MakePackage(port, "Grandma")["token"]);
  ASSERT_TRUE(WaitListed(port, 1));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clock->WaitSleepers(1));
    clock->Advance(19s);
    // Not yet: the hub keeps quiet until the twentieth second.
    ASSERT_TRUE(caller->Send({{"t", "noise"}}).has_value());
    clock->Advance(1s);
    auto ping = caller->Read();
    ASSERT_THAT(ping, IsOk());
    EXPECT_EQ(*ping, (Json{{"t", "ping"}}));
  }
}

TEST(SupportHub, MessagesOverTheLimitAndFloodsOfCallers) {
  TestHost t;
  int port = t.Start();
  ASSERT_NE(port, 0);
  std::string token = MakePackage(port, "Grandma")["token"];
  // 65537 bytes pass, one more ends the connection.
  auto caller = Arrive(port, token);
  ASSERT_TRUE(WaitListed(port, 1));
  ASSERT_TRUE(caller->SendText(std::string(kSupportMaxMessage, 'x')).has_value());
  ASSERT_TRUE(WaitListed(port, 1));
  ASSERT_TRUE(caller->SendText(std::string(kSupportMaxMessage + 1, 'x')).has_value());
  EXPECT_TRUE(caller->ExpectClosed().has_value());
  EXPECT_TRUE(WaitListed(port, 0));

  // A hundred at once: all listed, all gone when they leave, with their threads and sockets.
  auto before = testing::ProcessUsage();
  std::vector<std::unique_ptr<WSClient>> many;
  for (int i = 0; i < 100; ++i) {
    many.push_back(Arrive(port, token));
    ASSERT_TRUE(many.back());
  }
  EXPECT_TRUE(WaitListed(port, 100));
  for (auto& c : many) c->Close();
  EXPECT_TRUE(WaitListed(port, 0));
  many.clear();
  EXPECT_TRUE(Eventually([&] {
    auto now = testing::ProcessUsage();
    return now.threads <= before.threads && now.fds <= before.fds;
  })) << "threads "
      << before.threads << " -> " << testing::ProcessUsage().threads << ", fds " << before.fds
      << " -> " << testing::ProcessUsage().fds;
}

// A viewer waits for its session at most its limit (twelve hours; shorter here), then both
// sockets go.
TEST(SupportHub, AViewerWaitsNoLongerThanItsLimit) {
  TestHost t;
  t.host->SupportViewerWait = 300ms;
  int port = t.Start();
  ASSERT_NE(port, 0);
  auto caller = Arrive(port, MakePackage(port, "Grandma")["token"]);
  ASSERT_TRUE(WaitListed(port, 1));
  auto viewer = Take(port, Waiting(port)[0]["id"]);
  ASSERT_TRUE(viewer);
  ASSERT_THAT(caller->Read(), IsOk());  // attach
  EXPECT_TRUE(viewer->ExpectClosed().has_value());
  EXPECT_TRUE(caller->ExpectClosed().has_value());
}

// Only the owner may see and take a waiting person: the person at this PC, or a device this
// host trusts that proves its key. Each refusal below is what an open hub would let through.
TEST(SupportOwner, OnlyTheOwnerListsAndTakesWaitingPeople) {
  TestHost t;
  t.host->Person = std::make_shared<NoPerson>();
  int port = t.Start();
  ASSERT_NE(port, 0);
  std::string token;
  {
    auto made = t.host->supportAction("supportpkg", Json{{"Name", "Grandma"}});
    ASSERT_TRUE(made.has_value());
    token = (*made)["token"];
  }
  auto caller = Arrive(port, token);
  ASSERT_TRUE(caller);
  ASSERT_TRUE(Eventually([&] { return t.host->supportList().size() == 1; }));
  std::string id = t.host->supportList()[0]["id"];

  DeviceKey owner, stranger;
  t.host->addPaired(owner.Public(), "Owner's laptop");

  // The list: a challenge for anyone, the list for a trusted device's signature over it.
  auto a = Fetch(port, "/api/support");
  ASSERT_THAT(a, IsOk());
  ASSERT_EQ(a->status, 401);
  Json challenge = Json::parse(a->body, nullptr, false);
  std::string nonce = challenge["nonce"];
  EXPECT_EQ(challenge["host_id"], t.HostID());
  auto signed_by = [&](const DeviceKey& k, const std::string& n) {
    FetchOptions opt;
    opt.headers = {{"X-Orvane-Key", k.Public()},
                   {"X-Orvane-Sig", k.Sign(AuthPayload(t.HostID(), n))},
                   {"X-Orvane-Nonce", n}};
    return opt;
  };
  struct Case {
    std::string what;
    FetchOptions opt;
    bool listed;
  } cases[] = {
      {"trusted device", signed_by(owner, nonce), true},
      {"again within the challenge's life", signed_by(owner, nonce), true},
      {"a key this host does not trust", signed_by(stranger, nonce), false},
      {"a challenge the host never gave", signed_by(owner, "0123456789abcdef0123456789abcdef"),
       false},
      {"another key's signature",
       [&] {
         auto o = signed_by(stranger, nonce);
         o.headers[0].second = owner.Public();
         return o;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json got = Waiting(port, c.opt);
    if (c.listed) {
      ASSERT_TRUE(got.is_array());
      EXPECT_EQ(got[0]["name"], "Grandma");
    } else {
      EXPECT_EQ(got, (Json{{"status", 401}}));
    }
  }

  // Taking: the Origin rule of /ws, then the signalling's own challenge.
  auto foreign = WSClient::Dial(
      port, WSClient::Options{"https://evil.example", "", "/support/connect?id=" + id});
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().message(), "status 403");
  auto try_take = [&](const DeviceKey& k) {
    auto v = Take(port, id);
    EXPECT_TRUE(v);
    auto hello = v->Read();
    EXPECT_THAT(hello, IsOk());
    EXPECT_EQ((*hello)["t"], "hello");
    std::string sig = k.Sign(
        AuthPayload((*hello)["host_id"].get<std::string>(), (*hello)["nonce"].get<std::string>()));
    EXPECT_TRUE(v->Send({{"t", "auth"}, {"key", k.Public()}, {"sig", sig}, {"name", "x"}}));
    return v;
  };
  auto refused = try_take(stranger);
  auto answer = refused->Read();
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ((*answer)["t"], "error");
  EXPECT_TRUE(refused->ExpectClosed().has_value());
  EXPECT_EQ(t.host->supportList().size(), 1u);  // still waiting for the owner

  auto taken = try_take(owner);
  auto attach = caller->Read();
  ASSERT_THAT(attach, IsOk());
  EXPECT_EQ(*attach, (Json{{"t", "attach"}}));
  EXPECT_TRUE(t.host->supportList().empty());
}

// A caller whose handler has finished when a viewer is handed over: the viewer is let go at
// once instead of waiting out its twelve hours in a queue nobody reads.
TEST(SupportCaller, AViewerHandedToAnEndedCallerIsReleasedAtOnce) {
  class Socket final : public WSConn {
   public:
    void SetReadLimit(size_t) override {}
    Result<std::string> Read(const Context&) override { return Fail("closed"); }
    Result<> Write(std::string_view, std::chrono::milliseconds) override { return {}; }
    void Close() override { closed = true; }
    std::atomic<bool> closed = false;
  };
  struct Case {
    std::string what;
    bool end_first;
  } cases[] = {{"ended before the hand-over", true}, {"ended after it", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto caller_ws = std::make_shared<Socket>();
    auto viewer_ws = std::make_shared<Socket>();
    Caller caller("0badf00d", "Grandma", Now(), caller_ws);
    ViewerConn v{viewer_ws, Context::WithTimeout(Context(), kSupportViewerLimit)};
    if (c.end_first) caller.End();
    EXPECT_EQ(caller.Attach(v), !c.end_first);
    if (!c.end_first) caller.End();
    EXPECT_TRUE(v.done.Done());
    EXPECT_TRUE(viewer_ws->closed);
  }
}

}  // namespace
}  // namespace orvane::host
