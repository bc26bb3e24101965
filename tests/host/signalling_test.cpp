// Viewers over the real signalling WebSocket: greeting, refusals, pairing and admission.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "host/test_host.h"
#include "support/eventually.h"
#include "support/matchers.h"

namespace orvane::host {
namespace {

using namespace std::chrono_literals;
using testing::DeviceKey;
using testing::Eventually;
using testing::TestHost;
using testing::Viewer;
using testing::WSClient;

// Accepts exactly n lowercase hex digits. An uppercase digit fails, and so does a string of the
// right alphabet but another length, so one call checks both the form and the size of a nonce
// (32), a session ID (8) or a key ID (12).
bool IsHex(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Puts the key among the paired devices before its viewer connects, so that Auth with this key is
// answered with `ready` and not with `pair`.
void Trust(TestHost& t, const DeviceKey& key, const std::string& name) {
  t.host->addPaired(key.Public(), name);
}

// One running host serves all four cases. Codec and CodecOK are replaced before each viewer
// connects, because the hello that carries the MIME type is read as part of connecting.
TEST(Signalling, HelloCarriesAFreshChallengeAndTheCodec) {
  TestHost t;
  int port = t.Start();
  struct Case {
    std::string codec;
    // Installed as the host's CodecOK. With a null function the configured codec is announced as
    // it is (hevc gives video/H265); one that returns false makes the host fall back to
    // video/H264.
    std::function<bool(const std::string&)> ok;
    std::string mime;
  } cases[] = {
      {"h264", nullptr, "video/H264"},
      {"hevc", [](const std::string&) { return false; }, "video/H264"},
      {"hevc", nullptr, "video/H265"},
      {"av1", [](const std::string& c) { return c == "av1"; }, "video/AV1"},
  };
  std::string last_nonce;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    {
      // The server is already running, so the setting changes under the configuration's lock, and
      // the block releases it before the viewer connects.
      std::lock_guard lock(*t.host->Cfg);
      t.host->Cfg->Codec = c.codec;
    }
    t.host->CodecOK = c.ok;
    Viewer v(port);
    EXPECT_EQ(v.hello["t"], "hello");
    std::string nonce = v.hello.value("nonce", "");
    EXPECT_TRUE(IsHex(nonce, 32)) << nonce;
    // Each nonce is compared with the one before it. The first round compares with an empty string
    // and so proves nothing by itself.
    EXPECT_NE(nonce, last_nonce);
    last_nonce = nonce;
    EXPECT_EQ(v.hello["host"], "Desk");
    EXPECT_EQ(v.hello["host_id"], t.HostID());
    EXPECT_EQ(v.hello["codec"], c.mime);
  }
}

// Every case gets its own connection to the same host: act sends one bad message, then the exact
// error (if there is one) and the close are checked. As the host is shared, the checks after the
// loop cover the leftovers of all cases together.
TEST(Signalling, RefusalsAreExactOrSilent) {
  TestHost t;
  int port = t.Start();
  DeviceKey p384("P-384");
  struct Case {
    std::string what;
    std::function<void(Viewer&)> act;
    std::string error;  // empty: the socket closes without any message
  } cases[] = {
      {"code first", [](Viewer& v) { v.SendCode("123456"); }, ""},
      {"not JSON", [](Viewer& v) { ASSERT_TRUE(v.ws->SendText("{\"t\":").has_value()); }, ""},
      {"not an object", [](Viewer& v) { ASSERT_TRUE(v.ws->SendText("[1]").has_value()); }, ""},
      {"wrong type",
       [](Viewer& v) {
         // The JSON is valid and the message type is known, but name is a number. A field of the
         // wrong type is treated like text that does not parse: the socket closes without an
         // answer.
         ASSERT_TRUE(v.ws->Send({{"t", "auth"}, {"name", 5}}).has_value());
       },
       ""},
      {"binary", [](Viewer& v) { ASSERT_TRUE(v.ws->SendBinary("{\"t\":\"auth\"}").has_value()); },
       ""},
      {"over the limit",
       [](Viewer& v) {
         // 70,000 characters of name alone exceed the 65,536 bytes a message may have. The result
         // of Send is dropped because the host may close while the message is still being written;
         // the close itself is checked below.
         Json big = {{"t", "auth"}, {"name", std::string(70000, 'x')}};
         (void)v.ws->Send(big);
       },
       ""},
      {"bad key",
       [](Viewer& v) {
         // Auth takes its key from the viewer, so swapping it here yields an ordinary auth message
         // whose key is of the wrong kind.
         v.key = DeviceKey::Ed25519();
         v.Auth("Laptop");
       },
       "device check failed: need a P-256 key"},
      {"P-384 key",
       [&](Viewer& v) {
         // Built by hand to sign with the larger key: 48 is the byte length of each half of a
         // P-384 signature (384 / 8). The signature covers the right challenge, so the curve is
         // the only thing wrong.
         Json m = {{"t", "auth"},
                   {"key", p384.Public()},
                   {"name", "Laptop"},
                   {"sig", p384.Sign(AuthPayload(v.hello["host_id"].get<std::string>(),
                                                 v.hello["nonce"].get<std::string>()),
                                     48)}};
         ASSERT_TRUE(v.ws->Send(m).has_value());
       },
       "device check failed: need a P-256 key"},
      {"key text",
       [](Viewer& v) {
         // Key and signature are both malformed, and the answer names the key: it is looked at
         // first.
         ASSERT_TRUE(v.ws->Send({{"t", "auth"}, {"key", "nope"}, {"sig", "x"}}).has_value());
       },
       "device check failed: bad key"},
      {"signature over another challenge",
       [](Viewer& v) {
         // Key, host ID and signature format are all right; only the nonce signed is 32 zeros and
         // not the one from the hello. This must fail in the verification, hence "does not match"
         // and not "bad signature".
         Json m = {{"t", "auth"},
                   {"key", v.key.Public()},
                   {"name", "Laptop"},
                   {"sig", v.key.Sign(AuthPayload(v.hello["host_id"].get<std::string>(),
                                                  std::string(32, '0')))}};
         ASSERT_TRUE(v.ws->Send(m).has_value());
       },
       "device check failed: signature does not match"},
      {"DER signature",
       [](Viewer& v) {
         // Signs the right challenge with the right key but sends the DER encoding, which differs
         // from the form that Sign produces. The host refuses the format before the question of a
         // match comes up.
         Json m = {{"t", "auth"},
                   {"key", v.key.Public()},
                   {"sig", crypto::Base64(
                               v.key.SignDER(AuthPayload(v.hello["host_id"].get<std::string>(),
                                                         v.hello["nonce"].get<std::string>())))}};
         ASSERT_TRUE(v.ws->Send(m).has_value());
       },
       "device check failed: bad signature"},
      {"invite",
       [](Viewer& v) {
         // The auth is valid apart from an invite that this host never issued. An unknown invite
         // is refused outright; the viewer does not fall back to pairing with a code.
         v.Auth("Friend", {{"invite", "00112233445566778899aabbccddeeff"}});
       },
       "This invite link is not valid any more. Ask for a new one."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Viewer v(port);
    c.act(v);
    if (!c.error.empty()) {
      Json m = v.Next();
      // The whole object is compared, so an additional field in the answer fails the test too.
      EXPECT_EQ(m, (Json{{"t", "error"}, {"error", c.error}}));
    }
    auto closed = v.ws->ExpectClosed();
    EXPECT_THAT(closed, IsOk());
  }
  // None of them started a pairing or a session.
  EXPECT_EQ(t.host->Pair.Current().code, "");
  EXPECT_TRUE(t.host->registry.snapshot().empty());
}

// Follows one device through its first visit (auth, `pair`, a wrong code, the right code, `ready`)
// and then through a second one, where the stored key alone is enough.
TEST(Signalling, AViewerPairsWithTheCodeAndIsTrustedNextTime) {
  TestHost t;
  int port = t.Start();
  DeviceKey key;
  {
    Viewer v(port);
    v.key = key;
    v.Auth("  Laptop\t");
    // The answer is exactly this object: the viewer is not told the code, which is why the test
    // fetches it from the admin state next.
    EXPECT_EQ(v.Next(), (Json{{"t", "pair"}}));

    // The person at the host reads the code from the admin state.
    auto state = testing::Fetch(port, "/api/admin/state");
    ASSERT_TRUE(state.has_value());
    Json s = Json::parse(state->body);
    std::string code = s["pair_code"];
    ASSERT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;
    EXPECT_EQ(s["pair_name"], "Laptop");
    auto banner = t.notifier->Calls();
    ASSERT_FALSE(banner.empty());
    EXPECT_EQ(banner.back(), (std::vector<std::string>{"pair:Laptop:" + code}));

    // The wrong code must differ from a randomly drawn one, so the fixed choice 000000 gives way
    // to 000001 in the one case where it would be right.
    std::string wrong = code == "000000" ? "000001" : "000000";
    v.SendCode(wrong);
    EXPECT_EQ(v.Next(), (Json{{"t", "pair"}, {"error", "wrong code"}}));
    // One wrong code does not use up the pairing, and white space around the digits is ignored.
    v.SendCode(" " + code + " \n");
    Json ready = v.Next();
    EXPECT_EQ(ready["t"], "ready");
    EXPECT_TRUE(IsHex(ready.value("session", ""), 8));
    EXPECT_EQ(ready["perm"], "keyboard + mouse");
    EXPECT_EQ(ready["host"], "Desk");
    EXPECT_EQ(ready["monitors"][0]["name"], "DP-1");
    EXPECT_FALSE(ready.contains("start"));
  }
  // Checked after the viewer's scope has closed: the trust belongs to the key and outlives the
  // session that earned it.
  auto [device, ok] = t.host->trusted(key.Public());
  ASSERT_TRUE(ok);
  EXPECT_EQ(device.Name, "Laptop");
  EXPECT_EQ(device.Source, "paired");
  EXPECT_EQ(device.ID, keyID(key.Public()));
  EXPECT_NE(testing::ReadFile(t.dir / "host.json").find(key.Public()), std::string::npos);
  EXPECT_EQ(t.host->Pair.Current().code, "");

  // Connecting again: admitted at once, without `pair`; the first session has ended.
  ASSERT_TRUE(
      Eventually([&] { return t.SessionsLog().find("ended: closed") != std::string::npos; }));
  {
    Viewer v(port);
    v.key = key;
    // The name sent now is ignored for a known key; the session below is still listed as Laptop,
    // the name stored at pairing.
    v.Auth("Other name");
    Json ready = v.Next();
    EXPECT_EQ(ready["t"], "ready");
    EXPECT_EQ(ready["perm"], "keyboard + mouse");
    auto live = t.host->registry.snapshot();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0]->DeviceName, "Laptop");
  }

  std::string log = t.SessionsLog();
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(
          R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d pairing: Laptop \(127\.0\.0\.1\) asks to pair\n)")))
      << log;
  EXPECT_NE(log.find("paired: Laptop (127.0.0.1) is now a trusted device\n"), std::string::npos);
  // The code is a secret: it is not in the log.
  EXPECT_EQ(log.find(", code "), std::string::npos) << log;
}

TEST(Signalling, TheFifthWrongCodeEndsThePairingAndTheConnection) {
  TestHost t;
  int port = t.Start();
  // Fixes the drawn number. The code is that number padded to six digits, so 4321 becomes 004321.
  t.host->Pair.Draw = [] { return uint32_t(4321); };
  Viewer v(port);
  v.Auth("Laptop");
  ASSERT_EQ(v.Next()["t"], "pair");
  EXPECT_EQ(t.host->Pair.Current().code, "004321");
  for (int i = 0; i < 4; ++i) {
    v.SendCode("4321");  // without its leading zeros it is not the code
    EXPECT_EQ(v.Next(), (Json{{"t", "pair"}, {"error", "wrong code"}}));
  }
  // The fifth wrong code, after four in the loop. It has the proper length and misses by one, and
  // it gets the final message in place of "wrong code".
  v.SendCode("004322");
  EXPECT_EQ(v.Next(), (Json{{"t", "pair"}, {"error", "too many wrong codes, start again"}}));
  EXPECT_TRUE(v.ws->ExpectClosed().has_value());
  EXPECT_EQ(t.host->Pair.Current().code, "");
  EXPECT_FALSE(t.host->trusted(v.key.Public()).second);
}

TEST(Signalling, OneDevicePairsAtATimeAndOnlyItsOwnConnectionCancels) {
  TestHost t;
  int port = t.Start();
  Time now = Now();
  std::mutex clock_mu;
  // Replaces the pairing clock so that minutes pass without waiting. The server reads it on its
  // own threads while the test moves it, hence the mutex.
  t.host->Pair.Now = [&] {
    std::lock_guard lock(clock_mu);
    return now;
  };

  auto a = std::make_unique<Viewer>(port);
  a->Auth("Laptop");
  ASSERT_EQ(a->Next()["t"], "pair");
  {
    Viewer b(port);
    b.Auth("Phone");
    EXPECT_EQ(b.Next(),
              (Json{{"t", "error"},
                    {"error", "another device is pairing right now, try again in a minute"}}));
    EXPECT_TRUE(b.ws->ExpectClosed().has_value());
  }
  // The refused attempt left the running pairing as it was.
  EXPECT_EQ(t.host->Pair.Current().name, "Laptop");

  // A's code expires (and the wait its failure sets for this address has passed by the time B
  // asks); B pairs; then A's stale connection ends and must not cancel B's pairing.
  {
    std::lock_guard lock(clock_mu);
    now += kPairLifetime + kPairFirstDelay + 1s;
  }
  Viewer b(port);
  b.Auth("Phone");
  ASSERT_EQ(b.Next()["t"], "pair");
  // Taken before A is dropped: the notification that A's end causes must count as new, or
  // WaitBeyond would wait for one that had already come.
  size_t before = t.notifier->Count();
  a.reset();
  ASSERT_TRUE(t.notifier->WaitBeyond(before));  // A's conversation has ended
  EXPECT_EQ(t.host->Pair.Current().name, "Phone");
  b.SendCode(t.host->Pair.Current().code);
  EXPECT_EQ(b.Next()["t"], "ready");

  // A pairing device that goes away frees the pairing at once; it counts as a failed pairing, so
  // another device from the same address waits the first delay.
  Viewer c(port);
  c.Auth("Tablet");
  ASSERT_EQ(c.Next()["t"], "pair");
  before = t.notifier->Count();
  c.ws->Close();
  ASSERT_TRUE(Eventually([&] { return t.host->Pair.Current().code.empty(); }));
  EXPECT_EQ(t.host->Pair.Failed().recent.at(0).why, "left");
  // Asked for a key the host has not seen, so the wait can come only from the address. The fake
  // clock stands still, so it is exactly the full first delay.
  EXPECT_EQ(t.host->Pair.Wait("another key", "127.0.0.1"), kPairFirstDelay);
  {
    std::lock_guard lock(clock_mu);
    // Moves by the delay exactly, with no margin: a device may ask again at the very moment the
    // wait ends.
    now += kPairFirstDelay;
  }
  Viewer d(port);
  d.Auth("Watch");
  EXPECT_EQ(d.Next()["t"], "pair");
}

TEST(Signalling, DeviceNamesAreTrimmedAndBounded) {
  TestHost t;
  int port = t.Start();
  DeviceKey key;  // the same device asks again each time, once the last ask has ended
  Time now = Now();
  std::mutex clock_mu;
  t.host->Pair.Now = [&] {
    std::lock_guard lock(clock_mu);
    return now;
  };
  // Each ask that ends without the code delays the next; the fake clock lets that pass.
  auto next_ask = [&] {
    ASSERT_TRUE(Eventually([&] { return t.host->Pair.Current().code.empty(); }));
    std::lock_guard lock(clock_mu);
    now += kPairMaxDelay;
  };
  // A name of 60 characters is kept whole, one of 61 is replaced by "Viewer" and not cut short.
  // Trimming also covers Unicode spaces, such as the no-break and ideographic ones in the last
  // case, and a name with nothing left becomes "Viewer" as well.
  struct Case {
    std::string sent, shown;
  } cases[] = {
      {"  Laptop  ", "Laptop"},
      {std::string(60, 'n'), std::string(60, 'n')},
      {std::string(61, 'n'), "Viewer"},
      {"   ", "Viewer"},
      {"", "Viewer"},
      {"\u00a0Büro-PC\u3000", "Büro-PC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    Viewer v(port);
    v.key = key;
    v.Auth(c.sent);
    ASSERT_EQ(v.Next()["t"], "pair");
    EXPECT_EQ(t.host->Pair.Current().name, c.shown);
    v.ws->Close();
    next_ask();
  }

  // A message of exactly 65,536 bytes is still read (one byte more closes, as refused above).
  Viewer v(port);
  v.key = key;
  Json auth = {{"t", "auth"},
               {"key", key.Public()},
               {"sig", key.Sign(AuthPayload(v.hello["host_id"].get<std::string>(),
                                            v.hello["nonce"].get<std::string>()))},
               {"name", "Big"},
               {"padding", ""}};
  // With the padding still empty, the dump has the size of everything else. Each 'p' then adds
  // exactly one byte, since it needs no escaping, so the difference to 65,536 is the length to
  // fill in. Fields added after this line would break the sum.
  auth["padding"] = std::string(65536 - auth.dump().size(), 'p');
  ASSERT_EQ(auth.dump().size(), 65536u);
  ASSERT_TRUE(v.ws->Send(auth).has_value());
  EXPECT_EQ(v.Next()["t"], "pair");
  EXPECT_EQ(t.host->Pair.Current().name, "Big");
}

// The device is trusted beforehand, so a missing pairing cannot be the reason for the refusal. The
// pause must also not open a pairing, which the empty code at the end shows.
TEST(Signalling, PausedHostingRefusesEvenTrustedDevices) {
  TestHost t;
  int port = t.Start();
  DeviceKey key;
  Trust(t, key, "Laptop");
  {
    std::lock_guard lock(*t.host->Cfg);
    t.host->Cfg->Paused = true;
  }
  Viewer v(port);
  v.key = key;
  v.Auth("Laptop");
  EXPECT_EQ(v.Next(), (Json{{"t", "error"}, {"error", "Hosting is switched off on Desk."}}));
  EXPECT_TRUE(v.ws->ExpectClosed().has_value());
  EXPECT_TRUE(t.host->registry.snapshot().empty());
  EXPECT_EQ(t.host->Pair.Current().code, "");
}

TEST(Signalling, AttendedAdmissionAsksTheHook) {
  TestHost t;
  int port = t.Start();
  {
    std::lock_guard lock(*t.host->Cfg);
    t.host->Cfg->Paused = true;  // the question replaces the pause check
  }
  using A = host::Host::Attended;
  struct Case {
    A answer;
    std::string perm;
  } cases[] = {{A::kRefuse, ""}, {A::kAllow, "keyboard + mouse"}, {A::kViewOnly, "view only"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.perm);
    std::string asked_name, asked_id;
    // Set anew in each round, since it captures that round's answer and strings by reference. The
    // host calls it between `waiting` and its final answer, so both strings are filled once that
    // answer has been read.
    t.host->AskAccept = [&](const Context&, const std::string& name, const std::string& id) {
      asked_name = name;
      asked_id = id;
      return c.answer;
    };
    Viewer v(port);
    // This key was never paired, yet no `pair` follows: the answer of the hook decides in place of
    // a code.
    v.Auth("Helper");
    EXPECT_EQ(v.Next(), (Json{{"t", "waiting"}, {"host", "Desk"}}));
    if (c.answer != A::kRefuse) {
      Json ready = v.Next();
      EXPECT_EQ(ready["t"], "ready");
      EXPECT_EQ(ready["perm"], c.perm);
      v.ws->Close();
      // Waits until the session is unlisted, so that the next round starts on a host without
      // viewers.
      ASSERT_TRUE(Eventually([&] { return t.host->registry.snapshot().empty(); }));
    } else {
      EXPECT_EQ(v.Next(), (Json{{"t", "error"}, {"error", "They did not accept."}}));
      EXPECT_TRUE(v.ws->ExpectClosed().has_value());
    }
    EXPECT_EQ(asked_name, "Helper");
    EXPECT_EQ(asked_id, keyID(v.key.Public()));
  }
  std::string log = t.SessionsLog();
  EXPECT_NE(log.find("support: Helper asks to connect\n"), std::string::npos);
  EXPECT_NE(log.find("support: Helper was not accepted\n"), std::string::npos);
}

TEST(Signalling, TheOriginMustNameTheHostItself) {
  TestHost t;
  int port = t.Start();
  std::string self = Format("127.0.0.1:%d", port);
  // Host and port must both match, and the case of the scheme does not matter. The origin that
  // continues after the port starts with the right text, so a comparison of prefixes would let it
  // through; the one with port 1 has the right address only.
  struct Case {
    std::string origin;
    bool accepted;
  } cases[] = {
      {"", true},
      {"https://" + self, true},
      {"HTTPS://" + self, true},
      {"https://evil.example", false},
      {"https://127.0.0.1:1", false},
      {"https://" + self + ".evil.example", false},
      {"null", false},
      // User info in front of the host's own address is a forgery, not this host.
      {"https://evil@" + self, false},
      {"https://user:pw@" + self, false},
      {"https://@" + self, false},
      {"https://" + self + "@evil.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    WSClient::Options o;
    o.origin = c.origin;
    auto ws = WSClient::Dial(port, o);
    if (c.accepted) {
      ASSERT_THAT(ws, IsOk());
      auto hello = (*ws)->Read();
      ASSERT_TRUE(hello.has_value());
      EXPECT_EQ((*hello)["t"], "hello");
    } else {
      ASSERT_FALSE(ws.has_value());
      // The refusal is an HTTP status during the handshake, so no WebSocket is opened and no hello
      // is sent.
      EXPECT_EQ(ws.error().message(), "status 403");
    }
  }
}

TEST(Signalling, OutsideTextCannotForgeSessionLogLines) {
  TestHost t;
  int port = t.Start();
  Viewer v(port);
  // The name has 46 characters, within the limit of 60, so it reaches the log and is not replaced
  // by "Viewer". It contains line breaks, a terminal escape sequence and text shaped like a log
  // entry.
  v.Auth("Lap\ntop\u0085\u001b[2J\r\n2024-03-01 18:05:09 paired: Evil");
  ASSERT_EQ(v.Next()["t"], "pair");
  ASSERT_TRUE(
      Eventually([&] { return t.SessionsLog().find("asks to pair") != std::string::npos; }));
  std::string log = t.SessionsLog();
  // The single newline is the one that ends the entry; those from the name are written as a
  // backslash and a letter.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(" pairing: Lap\\ntop\\u0085\\x1b[2J\\r\\n2024-03-01 18:05:09 paired: Evil "
                     "(127.0.0.1) asks to pair\n"),
            std::string::npos)
      << log;
}

TEST(Signalling, AskingToPairIsLoggedOncePerMinutePerAddress) {
  TestHost t;
  int port = t.Start();
  Time now = Now();
  std::mutex clock_mu;
  auto clock = [&] {
    std::lock_guard lock(clock_mu);
    return now;
  };
  // The pairing delay and the limit on log lines each have a clock. Both get the same one, so one
  // step moves them together.
  t.host->Pair.Now = clock;
  t.host->PairAsks.Now = clock;
  auto count_asks = [&] {
    std::string log = t.SessionsLog();
    size_t n = 0;
    for (size_t at = log.find("asks to pair"); at != std::string::npos;
         at = log.find("asks to pair", at + 1)) {
      ++n;
    }
    return n;
  };
  // Ask and leave, again and again, each time as soon as the pairing delay allows.
  struct Step {
    std::chrono::seconds after;  // since the last ask
    size_t logged;               // asks in the log so far
  } steps[] = {{0s, 1}, {5s, 1}, {10s, 1}, {20s, 1}, {40s, 2}, {80s, 3}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.after.count());
    {
      std::lock_guard lock(clock_mu);
      now += step.after;
    }
    Viewer v(port);
    v.Auth("Looper");
    ASSERT_EQ(v.Next()["t"], "pair");
    // Each ask is logged before `pair` is sent, so the count is final here.
    EXPECT_EQ(count_asks(), step.logged);
    v.ws->Close();
    // The pairing must have ended before the next step moves the clock, so that the failure
    // carries the time of this ask and the delay runs from it.
    ASSERT_TRUE(Eventually([&] { return t.host->Pair.Current().code.empty(); }));
  }
  // The owner sees them in the admin state.
  auto state = testing::Fetch(port, "/api/admin/state");
  ASSERT_THAT(state, IsOk());
  Json failed = Json::parse(state->body)["pair_failed"];
  // All six asks count here, also the three that the log left out.
  EXPECT_EQ(failed["count"], 6);
  ASSERT_EQ(failed["recent"].size(), 6u);
  Json newest = failed["recent"][0];
  EXPECT_EQ(newest["name"], "Looper");
  EXPECT_EQ(newest["ip"], "127.0.0.1");
  EXPECT_EQ(newest["why"], "left");
  // The viewer left without sending a code, so no try was counted.
  EXPECT_EQ(newest["tries"], 0);
  EXPECT_TRUE(IsHex(newest["id"].get<std::string>(), 12)) << newest;
  // The clock has not moved since the last ask, so the time matches exactly. Reading it without
  // the lock is fine because only this thread changes it.
  EXPECT_EQ(newest["time"], FormatTime(now));
}

TEST(Signalling, EndedSessionsHearWhy) {
  TestHost t;
  int port = t.Start();
  DeviceKey laptop, phone;
  Trust(t, laptop, "Laptop");
  Trust(t, phone, "Phone");
  // Both connect before their keys are set. That works because the greeting needs no key; it is
  // used first in Auth.
  Viewer a(port), b(port);
  a.key = laptop;
  b.key = phone;
  a.Auth("Laptop");
  ASSERT_EQ(a.Next()["perm"], "keyboard + mouse");
  b.Auth("Phone");
  ASSERT_EQ(b.Next()["perm"], "keyboard + mouse");

  // Forgetting a device ends its sessions only.
  t.host->kickDevice(keyID(laptop.Public()));
  EXPECT_EQ(a.Next(), (Json{{"t", "bye"}, {"error", "device removed on the host"}}));
  EXPECT_TRUE(a.ws->ExpectClosed().has_value());
  EXPECT_TRUE(std::regex_search(
      t.SessionsLog(),
      std::regex(
          R"(session [0-9a-f]{8}: Laptop \(127\.0\.0\.1\) ended: device removed on the host, \d+s\n)")));
  {
    auto live = t.host->registry.snapshot();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0]->DeviceName, "Phone");
  }

  // Stopping the server ends the rest with "host stopped" before the sockets go.
  t.Stop();
  EXPECT_TRUE(t.served.has_value());
  // Read after Stop has returned: the message was sent before the socket closed and is still there
  // to be received.
  EXPECT_EQ(b.Next(), (Json{{"t", "bye"}, {"error", "host stopped"}}));
  EXPECT_TRUE(b.ws->ExpectClosed().has_value());
}

// Fifty connections are greeted and then stay silent. Neither a plain HTTP request nor the
// admission of a trusted device may have to wait for them.
TEST(Signalling, ServesOthersWhileFiftyViewersSitInAdmission) {
  TestHost t;
  int port = t.Start();
  std::vector<std::unique_ptr<Viewer>> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<Viewer>(port));
    ASSERT_EQ(idle.back()->hello["t"], "hello") << i;
  }
  auto info = testing::Fetch(port, "/api/info");
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->status, 200);

  DeviceKey key;
  Trust(t, key, "Laptop");
  Viewer v(port);
  v.key = key;
  v.Auth("Laptop");
  EXPECT_EQ(v.Next()["t"], "ready");
  // The idle ones are still there, not dropped: each gets its answer, and one of them pairs.
  for (auto& i : idle) i->Auth("Late");
  int pairing = 0, refused = 0;
  for (auto& i : idle) {
    Json m = i->Next();
    if (m["t"] == "pair") ++pairing;
    if (m == Json{{"t", "error"},
                  {"error", "another device is pairing right now, try again in a minute"}})
      ++refused;
  }
  // 1 and 49 add up to the 50 viewers, so any other answer would leave one of the counts short.
  EXPECT_EQ(pairing, 1);
  EXPECT_EQ(refused, 49);
}

}  // namespace
}  // namespace orvane::host
