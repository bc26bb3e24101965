/*
 * Feeds fixed text, addresses and clock steps to the helpers the host uses to talk to its account
 * service, and compares what comes back, with no network and no real waiting. The address tests
 * cover parsing a service address, judging what it resolved to and building targets from it. The
 * answer tests give JSON with keys in mixed letter case and expect a wrongly typed field to fail
 * the whole answer. Only the retry test carries state from one step to the next, so the order of
 * its steps matters.
 */
#include "host/service_wire.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "support/fake_clock.h"
#include "support/matchers.h"

namespace orvane::host {
namespace {

using namespace std::chrono_literals;

TEST(ServiceURL, ParsesWhatTheHostDialsAndRefusesTheRest) {
  // The defaults let a refused row stop after false; the loop skips the remaining fields when
  // nothing was parsed.
  struct Case {
    const char* text;
    bool ok;
    const char* scheme = "";
    const char* host = "";
    // 0 means the text named no port. Text that spells out port 0 is refused, so the two cannot be
    // confused.
    int port = 0;
    const char* path = "";
    int dial_port = 0;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8199", true, "http", "127.0.0.1", 8199, "", 8199},
      {"HTTPS://acct.example.org/base/", true, "https", "acct.example.org", 0, "/base/", 443},
      {"http://[fd00::5]:81/x", true, "http", "fd00::5", 81, "/x", 81},
      {"http://host", true, "http", "host", 0, "", 80},
      {"http://", false},
      {"127.0.0.1:8199", false},
      {"http://:8199", false},
      {"http://host:0", false},
      {"http://host:99999", false},
      {"http://host:12ab", false},
      {"http://user@host", false},
      {"http://host?x=1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseServiceURL(c.text);
    // Fatal, because the lines below read through u. A mismatch ends the whole test, so later rows
    // do not run.
    ASSERT_EQ(u.has_value(), c.ok);
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    // The port to dial falls back on the scheme: with none given, https yields 443 and http yields
    // 80, while a given 8199 stays 8199.
    EXPECT_EQ(u->PortOrDefault(), c.dial_port);
  }
}

TEST(ServiceURL, OnlyLoopbackAndPrivateAddressesAreOnThisNetwork) {
  // Dereferences the parse result unchecked, so pass it only valid address literals.
  auto ip = [](const char* t) { return *IP::Parse(t); };
  struct Case {
    const char* name;
    std::vector<IP> addrs;
    bool local;
  };
  const Case cases[] = {
      {"nothing resolved", {}, false},
      {"loopback", {ip("127.0.0.1"), ip("::1")}, true},
      {"home network", {ip("192.168.1.10")}, true},
      {"unique local v6", {ip("fd12::1")}, true},
      {"public", {ip("203.0.113.7")}, false},
      {"one public among private", {ip("10.0.0.2"), ip("8.8.8.8")}, false},
      {"carrier-grade NAT is not private", {ip("100.64.0.1")}, false},
      {"link-local is not private", {ip("169.254.0.9")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OnlyLocalAddresses(c.addrs), c.local);
  }
}

// A space becomes "+", so a real plus sign has to become %2B or it would be read back as a space.
// The percent sign itself becomes %25.
TEST(ServiceURL, WaitValuesAreQueryEscaped) {
  // Values with "&" or "=" would otherwise split into other parameters of the wait.
  EXPECT_EQ(SignInWaitTarget("ab12", "x&w=1 2/+%"),
            "/api/signin/wait?id=ab12&w=x%26w%3D1+2%2F%2B%25");
  EXPECT_EQ(QueryEscape("Az09-_.~"), "Az09-_.~");
  // Escaping works on bytes, not characters: the two UTF-8 bytes C3 and A9 each get an escape of
  // their own.
  EXPECT_EQ(QueryEscape("\xc3\xa9#"), "%C3%A9%23");
}

// All trailing slashes go before the path is appended, so "///" leaves no empty segments. Only
// https, in any letter case, becomes wss; the other schemes here become ws, even ftp.
TEST(ServiceURL, LinkAddressKeepsTheServicePath) {
  struct Case {
    const char* service;
    const char* want;
  };
  const Case cases[] = {
      {"https://acct.example.org/base/", "wss://acct.example.org/base/api/hosts/link"},
      {"https://acct.example.org///", "wss://acct.example.org/api/hosts/link"},
      {"http://127.0.0.1:8199", "ws://127.0.0.1:8199/api/hosts/link"},
      {"HTTPS://x", "wss://x/api/hosts/link"},
      {"ftp://x/", "ws://x/api/hosts/link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    EXPECT_EQ(wsURL(c.service, "/api/hosts/link"), c.want);
  }
}

// Paths are matched whole and as written. A trailing slash or a ".." segment is not tidied away
// first, so "/acct/api/signin/../hosts/beat" gets no value although it begins like a forwarded
// path.
TEST(ServiceURL, ProxyForwardsExactlyFourPaths) {
  struct Case {
    const char* path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/acct/api/signin", "/api/signin"},
      {"/acct/api/signin/wait", "/api/signin/wait"},
      {"/acct/api/me", "/api/me"},
      {"/acct/api/devices/revoke", "/api/devices/revoke"},
      {"/acct/api/hosts/beat", std::nullopt},
      {"/acct/api/hosts/trusted", std::nullopt},
      {"/acct/api/whoami", std::nullopt},
      {"/acct/api/me/", std::nullopt},
      {"/acct/api/signin/../hosts/beat", std::nullopt},
      {"/acct", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ProxiedPath(c.path), c.want);
  }
}

TEST(ServiceAnswers, CallsNeedTheirTypeAndAnID) {
  struct Case {
    const char* text;
    bool call;
  };
  // A missing "from" or "ip" is accepted, but one of the wrong type is not: the last row has a
  // good type and ID and still fails on its "ip" object.
  const Case cases[] = {
      {R"({"t":"call","id":"c1","from":"ann@example.org","ip":"203.0.113.9"})", true},
      {R"({"T":"call","ID":"c1"})", true},  // keys in any letter case
      {R"({"t":"call"})", false},
      {R"({"t":"call","id":""})", false},
      {R"({"t":"call","id":7})", false},
      {R"({"t":"ring","id":"c1"})", false},
      {R"(["call"])", false},
      {"garbage", false},
      {"", false},
      {R"({"t":"call","id":"c1","ip":{"x":1}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseCall(c.text).has_value(), c.call);
  }
  auto c = ParseCall(R"({"t":"call","id":"c1","from":"ann"})");
  ASSERT_TRUE(c);
  // Without an address in the call, a fixed word takes its place. Setting ip alone then changes
  // the result.
  EXPECT_EQ(CallerAddress(*c), "internet");
  c->ip = "203.0.113.9";
  EXPECT_EQ(CallerAddress(*c), "203.0.113.9");
}

TEST(ServiceAnswers, TrustedDevicesGetTheHostsOwnIDs) {
  // Three entries go in and two come out: the one without a key is skipped and does not fail the
  // list. The service's own "svc-1" is dropped for an ID computed from the key.
  auto list =
      ParseTrusted(R"({"Devices":[{"ID":"svc-1","Name":"Laptop","Key":"AAAA"},{"name":"no key"},)"
                   R"({"name":"Phone","key":"BBBB"}]})");
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, keyID("AAAA"));
  EXPECT_EQ((*list)[0].Name, "Laptop");
  EXPECT_EQ((*list)[0].Source, "account");
  EXPECT_EQ((*list)[0].Added, ZeroTime());
  EXPECT_EQ((*list)[1].ID, keyID("BBBB"));

  // A key of the wrong type fails the whole list, unlike a missing one.
  for (const char* bad : {"<html>502</html>", R"({"devices":{"a":1}})",
                          R"({"devices":[{"key":5}]})", R"({"devices":["x"]})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseTrusted(bad).has_value());
  }
  // A null list counts as empty, not as an error.
  auto none = ParseTrusted(R"({"devices":null})");
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
}

TEST(ServiceAnswers, IceServersAndOtherAnswers) {
  auto ice = ParseIceServers(
      R"({"servers":[{"urls":["stun:s:3478"]},)"
      R"({"URLS":["turn:t:3478?transport=udp"],"Username":"u","Credential":"p"}]})");
  ASSERT_THAT(ice, IsOk());
  ASSERT_EQ(ice->size(), 2u);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((*ice)[1], (proto::IceServer{{"turn:t:3478?transport=udp"}, "u", "p"}));
  // "urls" must be an array of strings; a single bare string is refused too.
  for (const char* bad : {"", R"({"servers":[{"urls":"stun:s"}]})", R"({"servers":[{"urls":[1]}]})",
                          R"({"servers":[{"urls":[],"username":2}]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseIceServers(bad).has_value());
  }

  auto who = ParseWhoAmI(R"({"EMAIL":"ann@example.org","Key":"K"})");
  ASSERT_THAT(who, IsOk());
  EXPECT_EQ(who->email, "ann@example.org");
  EXPECT_EQ(who->key, "K");
  EXPECT_FALSE(ParseWhoAmI(R"({"email":1})").has_value());

  auto s = ParseSignInAnswer(R"({"Status":"pending","Wait":"w1","Wait_Secret":"s","Email":"a"})");
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->status, "pending");
  EXPECT_EQ(s->wait_secret, "s");
  EXPECT_FALSE(ParseSignInAnswer(R"({"status":["ok"]})").has_value());
}

TEST(RetryDelay, DoublesToSixtyFourAndRestartsAfterALongLink) {
  testing::FakeClock clock;
  // Reads the time from the fake clock, so Advance replaces waiting.
  RetryDelay delay(clock);
  // One link that lasts 100 ms, far too short to reset the delay; returns the wait before the next
  // try.
  auto failed_link = [&] {
    delay.Started();
    clock.Advance(100ms);
    return delay.Ended();
  };
  std::vector<std::chrono::seconds> got;
  for (int i = 0; i < 8; ++i) got.push_back(failed_link());
  // Doubling from 2 reaches 64 at the sixth failure and stays there.
  EXPECT_EQ(got, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 32s, 64s, 64s, 64s}));

  // Exactly a minute up is not "more than 60 seconds".
  delay.Started();
  clock.Advance(60s);
  EXPECT_EQ(delay.Ended(), 64s);
  delay.Started();
  clock.Advance(61s);
  EXPECT_EQ(delay.Ended(), 2s);
  // The wait after the reset is 4, not 64, so the long link restarted the doubling itself and did
  // not just shorten one wait.
  EXPECT_EQ(failed_link(), 4s);
}

}  // namespace
}  // namespace orvane::host
