/*
 * Runs calls between a viewer and a host through the service's WebSocket relay. A host keeps a
 * link socket open, a viewer's connect is announced on that link with an id, and the host opens a
 * second socket with that id, which joins the two. The fixture sets up two accounts on one
 * service, and its helpers keep the needed order: the link is taken up first, then the viewer
 * dials, then the host answers. The tests cover forwarding, refusals, timeouts, replaced links,
 * revocation and the limit on sockets per account.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/fixture.h"

namespace orvane::testing::acct {
namespace {

using namespace std::chrono_literals;

// One account with a host and a viewer signed in, and a stranger's account with a host.
struct Relay : ::testing::Test {
  void SetUp() override {
    // A fatal failure in SetUp makes the test framework skip the test body, so the tests can rely
    // on these members being filled.
    ASSERT_TRUE(s->ok()) << s->error();
    viewer = s->SignIn("viewer", "me@example.org", "laptop", DeviceKey());
    // Enrolling with the viewer's token puts the host on the viewer's account without a mail of
    // its own.
    auto e = s->Post("/api/hosts/enroll", {{"name", "den"}, {"key", HostKey()}}, viewer);
    ASSERT_TRUE(e && e->status == 200);
    host = e->Parsed().value("token", "");
    host_id = e->Parsed().value("ID", "");
    std::string other_viewer = s->SignIn("viewer", "else@example.org", "tab", DeviceKey());
    auto o = s->Post("/api/hosts/enroll", {{"name", "theirs"}, {"key", HostKey()}}, other_viewer);
    other_host = o->Parsed().value("token", "");
    other_host_id = o->Parsed().value("ID", "");
    ASSERT_FALSE(viewer.empty() || host.empty() || other_host.empty());
  }

  // A link, once the service has taken it up.
  std::unique_ptr<WS> Link(const std::string& token, const std::string& id) {
    // The count is read before dialling. Read afterwards, it could already include the new link,
    // and the loop would wait out its 20 s for a change that had happened. A count also works when
    // a new link replaces an older one, where a plain "is linked" would be true from the start.
    int before = s->service().hub().LinksServed(id);
    // The client can see its handshake finish before the hub has registered the link. A viewer
    // dialling in that gap could be told that the host has no link.
    auto l = WS::Dial(s->port(), "/api/hosts/link", token);
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return nullptr;
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         s->service().hub().LinksServed(id) == before;) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the link was not taken up";
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::move(*l);
  }
  std::unique_ptr<WS> Link() { return Link(host, host_id); }
  // The viewer dials; the link hears the call.
  std::pair<std::unique_ptr<WS>, Json> Dial(WS& link) {
    auto v = WS::Dial(s->port(), "/api/connect?host=" + host_id, viewer);
    EXPECT_TRUE(v) << v.error().message();
    if (!v) return {};
    // One message is taken from the link for each dial, so the link must have no earlier call left
    // unread, or the id returned would belong to that one.
    auto call = link.Read();
    EXPECT_TRUE(call) << call.error().message();
    // Parsing without exceptions turns malformed text into a discarded value, and a failed read
    // gives null. The checks in the test then fail instead of the helper throwing.
    return {std::move(*v), call ? Json::parse(*call, nullptr, false) : Json()};
  }

  account::ServiceOptions Options() {
    account::ServiceOptions o;
    // Short, so that the unanswered call ends soon, yet the tests must fit their answers into it,
    // including a refused attempt made before the right one.
    o.relay.answer_within = 1500ms;
    return o;
  }
  // Options() runs while the fixture is still being constructed, which works because it reads no
  // member.
  std::unique_ptr<Service> s = std::make_unique<Service>(Options());
  std::string viewer, host, host_id, other_host, other_host_id;
};

TEST_F(Relay, CallIsAnnouncedAnsweredAndCarriedBothWays) {
  auto link = Link();
  auto [v, call] = Dial(*link);
  ASSERT_TRUE(v);
  EXPECT_EQ(call["t"], "call");
  EXPECT_EQ(call["from"], "laptop");
  EXPECT_EQ(call["ip"], "127.0.0.1");
  std::string id = call["id"];
  ASSERT_FALSE(id.empty());
  auto a = WS::Dial(s->port(), "/api/hosts/answer?id=" + id, host);
  ASSERT_TRUE(a) << a.error().message();

  // Exactly as sent, both ways, text and binary, up to the limit.
  ASSERT_TRUE((*a)->Send(R"({"t":"hello","challenge":"1"})"));
  EXPECT_EQ(*v->Read(), R"({"t":"hello","challenge":"1"})");
  ASSERT_TRUE(v->Send(R"({"t":"auth"})"));
  EXPECT_EQ(*(*a)->Read(), R"({"t":"auth"})");
  // A message of kMessageLimit bytes must pass whole, and the same message with one byte more must
  // end the call. The pair pins the limit from both sides.
  std::string big(account::kMessageLimit, 'x');
  ASSERT_TRUE(v->Send(big, true));
  EXPECT_EQ((*a)->Read()->size(), big.size());
  // The big message was sent as binary, and the frame type has to survive the relay along with the
  // bytes.
  EXPECT_TRUE((*a)->LastBinary());
  // Over the limit: the relay ends, on both sides.
  ASSERT_TRUE(v->Send(big + "y"));
  EXPECT_TRUE((*a)->ExpectClosed());
  EXPECT_TRUE(v->ExpectClosed());
}

TEST_F(Relay, ConnectIsRefusedWithAStatus) {
  // The other account's host is linked, so its 403 below comes from who owns it and not from a
  // missing link. The viewer's own host has no link, which gives the first case its 404.
  auto link = Link(other_host, other_host_id);
  struct Case {
    const char* name;
    std::string target, token;
    std::string status;
  };
  // 401 means no token, 403 a token of the wrong kind or account, and 404 no host to reach, which
  // includes leaving the parameter out.
  const Case cases[] = {
      {"no link", "/api/connect?host=" + host_id, viewer, "status 404"},
      {"another account's host", "/api/connect?host=" + other_host_id, viewer, "status 403"},
      {"unknown host", "/api/connect?host=0000000000000000", viewer, "status 404"},
      {"no host given", "/api/connect", viewer, "status 404"},
      {"a host token", "/api/connect?host=" + host_id, host, "status 403"},
      {"no token", "/api/connect?host=" + host_id, "", "status 401"},
      {"link with a viewer token", "/api/hosts/link", viewer, "status 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = WS::Dial(s->port(), c.target, c.token);
    ASSERT_FALSE(w);
    // Only the leading status is compared, so the text after it may change freely.
    EXPECT_EQ(w.error().message().substr(0, c.status.size()), c.status) << w.error().message();
  }
}

TEST_F(Relay, AnswersInTimeOnceAndOnlyByTheCalledHost) {
  auto link = Link();
  auto other = Link(other_host, other_host_id);
  // Another host's answer, and a second answer, are refused; the first one joins.
  auto [v, call] = Dial(*link);
  ASSERT_TRUE(v);
  std::string id = call["id"];
  auto wrong = WS::Dial(s->port(), "/api/hosts/answer?id=" + id, other_host);
  ASSERT_FALSE(wrong);
  // The wrong host gets the same status as for an id that does not exist. Its attempt must not use
  // up the call either, since the right host still joins below.
  EXPECT_EQ(wrong.error().message().substr(0, 10), "status 404");
  auto first = WS::Dial(s->port(), "/api/hosts/answer?id=" + id, host);
  ASSERT_TRUE(first);
  auto second = WS::Dial(s->port(), "/api/hosts/answer?id=" + id, host);
  ASSERT_FALSE(second);
  // 409 rather than 404: a joined call is still known, but already taken.
  EXPECT_EQ(second.error().message().substr(0, 10), "status 409");
  ASSERT_TRUE(v->Send("ping"));
  EXPECT_EQ(*(*first)->Read(), "ping");

  // A call nobody answers closes the caller's socket after the wait; a late answer finds no
  // call.
  auto [late, late_call] = Dial(*link);
  ASSERT_TRUE(late);
  // The call ends after 1.5 s; the 20 s only leave room for a slow machine.
  EXPECT_TRUE(late->ExpectClosed(20s));
  auto too_late =
      WS::Dial(s->port(), "/api/hosts/answer?id=" + late_call["id"].get<std::string>(), host);
  ASSERT_FALSE(too_late);
  EXPECT_EQ(too_late.error().message().substr(0, 10), "status 404");
}

TEST_F(Relay, JoinedCallOutlivesTheLinkAndANewLinkReplacesTheOld) {
  auto link = Link();
  auto [v, call] = Dial(*link);
  ASSERT_TRUE(v);
  auto a = WS::Dial(s->port(), "/api/hosts/answer?id=" + call["id"].get<std::string>(), host);
  ASSERT_TRUE(a);
  // The link only announces calls. Once joined, the two sockets must go on without it.
  link->Close();
  auto second = Link();
  ASSERT_TRUE(v->Send("still here"));
  EXPECT_EQ(*(*a)->Read(), "still here");
  ASSERT_TRUE((*a)->Send("and back"));
  EXPECT_EQ(*v->Read(), "and back");
  // A third link closes the second; calls go to the newest.
  auto third = Link();
  EXPECT_TRUE(second->ExpectClosed());
  auto [v2, call2] = Dial(*third);
  EXPECT_EQ(call2["t"], "call");
}

TEST_F(Relay, RevokedHostLosesItsLinkAndToken) {
  auto link = Link();
  auto [v, call] = Dial(*link);  // the link is up
  ASSERT_TRUE(v);
  // Revoking has to reach a socket that is already open, not just refuse the next request.
  ASSERT_EQ(s->Post("/api/devices/revoke", {{"ID", host_id}}, viewer)->status, 200);
  EXPECT_TRUE(link->ExpectClosed());
  EXPECT_EQ(s->Post("/api/hosts/beat", {{"Name", "den"}}, host)->status, 401);
  auto again = WS::Dial(s->port(), "/api/hosts/link", host);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message().substr(0, 10), "status 401");
}

TEST(RelayLimits, AnAccountHoldsAtMostItsShareOfRelaySockets) {
  account::ServiceOptions opt;
  // With two places, the host's link and one waiting caller leave no room for a second caller, who
  // gets 429.
  opt.relay.sockets_per_account = 2;
  opt.relay.answer_within = 1s;  // an unanswered caller keeps its place until then
  Service s(opt);
  ASSERT_TRUE(s.ok()) << s.error();
  std::string viewer = s.SignIn("viewer", "me@example.org", "laptop", DeviceKey());
  auto e = s.Post("/api/hosts/enroll", {{"name", "den"}, {"key", HostKey()}}, viewer);
  std::string host = e->Parsed().value("token", ""), id = e->Parsed().value("ID", "");
  auto link = WS::Dial(s.port(), "/api/hosts/link", host);
  ASSERT_TRUE(link);
  for (auto until = std::chrono::steady_clock::now() + 20s;
       s.service().hub().LinksServed(id) == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(5ms);
  }
  auto first = WS::Dial(s.port(), "/api/connect?host=" + id, viewer);
  ASSERT_TRUE(first);
  auto second = WS::Dial(s.port(), "/api/connect?host=" + id, viewer);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message().substr(0, 10), "status 429");
  // A socket that ends (here: its call not answered in time) gives its place back.
  (*first)->Close();
  // The service frees the place some time after the close, so the dial is repeated until it
  // succeeds, and a refused attempt must not take a place itself.
  for (auto until = std::chrono::steady_clock::now() + 20s;;) {
    auto again = WS::Dial(s.port(), "/api/connect?host=" + id, viewer);
    if (again) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << again.error().message();
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace
}  // namespace orvane::testing::acct
