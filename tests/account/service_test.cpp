/*
 * Tests the account service over HTTP, with a fixture that supplies its mail, clock and database.
 * Most of the flows start with a sign-in request, which returns an id and a secret to wait with
 * and mails a code; posting that code decides the sign-in, and the wait then hands out a token for
 * the later requests. Moving the fixture's clock stands in for real waiting where expiry or
 * presence matters. The last tests go below HTTP, to the bytes on disk, the database schema and
 * the TURN credentials.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <barrier>
#include <thread>

#include "account/fixture.h"
#include "account/ice.h"
#include "support/temp_dir.h"

namespace orvane::testing::acct {
namespace {

using namespace std::chrono_literals;

// What the asking device keeps: wait names the sign-in, and secret shows that the one asking about
// it is the one who started it.
struct Pending {
  std::string wait, secret;
};

// Starts a sign-in and leaves it undecided. Without an answer it returns empty strings after
// recording the failure, so a later Wait on them fails as well.
Pending StartSignin(Service& s, const std::string& kind, const std::string& email,
                    const std::string& name, const std::string& key) {
  auto a = s.Post("/api/signin", {{"kind", kind}, {"email", email}, {"name", name}, {"key", key}});
  EXPECT_TRUE(a) << (a ? "" : a.error().message());
  if (!a) return {};
  EXPECT_EQ(a->status, 200) << a->body;
  Json j = a->Parsed();
  EXPECT_EQ(j.value("status", ""), "pending") << a->body;
  return {j.value("wait", ""), j.value("wait_secret", "")};
}

// Asks once how a sign-in stands. This is not a harmless look: the first call after an approval
// takes the token, and the next one gets "used".
Json Wait(Service& s, const Pending& p) {
  auto a = s.Get("/api/signin/wait?id=" + p.wait + "&w=" + p.secret);
  EXPECT_TRUE(a && a->status == 200) << (a ? a->body : a.error().message());
  return a ? a->Parsed() : Json();
}

TEST(Account, HostAndViewerOfOneAccountSeeEachOther) {
  Service s;
  ASSERT_TRUE(s.ok()) << s.error();
  std::string host_key = HostKey(), viewer_key = DeviceKey();

  // The host asks; the mail names what asks and leads to a page that decides nothing itself.
  Pending p = StartSignin(s, "host", " Owner@Example.org ", "den-pc", host_key);
  ASSERT_EQ(s.mail().mails().size(), 1u);
  auto mail = s.mail().mails()[0];
  EXPECT_EQ(mail.to, "owner@example.org");
  EXPECT_NE(mail.text.find("den-pc"), std::string::npos);
  EXPECT_NE(mail.text.find("127.0.0.1"), std::string::npos);
  // Opening the page must leave the sign-in pending, as the check after it shows. Mail programs
  // and scanners often fetch links by themselves, and such a fetch must not approve a device.
  auto page = s.Get("/confirm?c=" + s.mail().LastCode());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  for (const char* part :
       {"den-pc", "PC (host)", "127.0.0.1", "method=\"post\"", "Allow", "Deny"}) {
    EXPECT_NE(page->body.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(Wait(s, p).value("status", ""), "pending");
  ASSERT_EQ(s.Decide(s.mail().LastCode(), "allow")->status, 200);
  Json ok = Wait(s, p);
  ASSERT_EQ(ok.value("status", ""), "ok") << ok.dump();
  EXPECT_EQ(ok.value("email", ""), "owner@example.org");
  std::string host_token = ok.value("token", "");
  ASSERT_EQ(host_token.size(), 64u);

  std::string viewer_token = s.SignIn("viewer", "owner@example.org", "laptop", viewer_key);
  ASSERT_FALSE(viewer_token.empty());

  auto beat = s.Post("/api/hosts/beat",
                     {{"Name", "den-pc"},
                      {"LAN", {"192.168.1.20"}},
                      {"Port", 8443},
                      {"Fingerprint", std::string(64, 'a')},
                      {"Mode", "remote"}},
                     host_token);
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->status, 200) << beat->body;

  auto trusted = s.Get("/api/hosts/trusted", host_token);
  ASSERT_TRUE(trusted && trusted->status == 200);
  Json devs = trusted->Parsed()["devices"];
  // The account has two devices by now, but the host's list holds only the viewer: a host is told
  // whom to trust, not about itself.
  ASSERT_EQ(devs.size(), 1u) << trusted->body;
  EXPECT_EQ(devs[0]["name"], "laptop");
  EXPECT_EQ(devs[0]["key"], viewer_key);

  auto who = s.Get("/api/whoami", viewer_token);
  ASSERT_TRUE(who && who->status == 200);
  EXPECT_EQ(who->Parsed()["email"], "owner@example.org");
  EXPECT_EQ(who->Parsed()["key"], viewer_key);

  auto me = s.Get("/api/me", viewer_token);
  ASSERT_TRUE(me && me->status == 200);
  EXPECT_EQ(me->content_type, "application/json");
  Json m = me->Parsed();
  EXPECT_EQ(m["email"], "owner@example.org");
  ASSERT_EQ(m["computers"].size(), 1u) << me->body;
  Json c = m["computers"][0];
  EXPECT_EQ(c["Name"], "den-pc");
  // Braces inside the parentheses build an array with one element, so this compares with a list
  // and not with a plain string.
  EXPECT_EQ(c["LAN"], Json({"192.168.1.20"}));
  EXPECT_EQ(c["Port"], 8443);
  EXPECT_EQ(c["Fingerprint"], std::string(64, 'a'));
  EXPECT_EQ(c["Mode"], "remote");
  EXPECT_EQ(c["Online"], true);
  // The clock has not been advanced since the beat, so the times can be compared for equality.
  EXPECT_EQ(c["LastBeat"], FormatTime(s.now()));
  ASSERT_EQ(m["devices"].size(), 2u);
  for (const auto& d : m["devices"]) {
    SCOPED_TRACE(d.dump());
    // The request carries the viewer's token, so This must be true on the viewer's entry and false
    // on the host's. Comparing the two booleans checks both directions at once.
    EXPECT_EQ(d["This"], d["Kind"] == "viewer");
    EXPECT_EQ(d["IPs"], Json({"127.0.0.1"}));
  }

  // Online means a beat within the last 90 seconds.
  s.Advance(89s);
  EXPECT_EQ(s.Get("/api/me", viewer_token)->Parsed()["computers"][0]["Online"], true);
  s.Advance(2s);
  EXPECT_EQ(s.Get("/api/me", viewer_token)->Parsed()["computers"][0]["Online"], false);
}

TEST(Account, SigninEndsOkDeniedOrExpired) {
  struct Case {
    const char* name;
    std::chrono::minutes before;  // time passing before the choice
    const char* choice;           // nullptr: none
    // Read only when a choice is made, so the case without one can leave it at 0.
    int decide_status;
    const char* then;  // the wait's status afterwards
  };
  // The times close in on a life of 30 minutes: a choice at 29 still counts, at 30 the sign-in has
  // expired, and at 31 the choice is refused with 409.
  const Case cases[] = {
      {"allowed", 0min, "allow", 200, "ok"},
      {"denied", 0min, "deny", 200, "denied"},
      {"allowed just in time", 29min, "allow", 200, "ok"},
      {"expired", 30min, nullptr, 0, "expired"},
      {"allowed too late", 31min, "allow", 409, "expired"},
  };
  // One service and one clock serve the whole table. Each case starts its own sign-in, so its time
  // counts from that moment and not from the start of the test.
  Service s;
  ASSERT_TRUE(s.ok()) << s.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pending p = StartSignin(s, "viewer", "a@example.org", "phone", DeviceKey());
    // LastCode follows the newest mail, so the code is taken before anything else can send one.
    std::string code = s.mail().LastCode();
    s.Advance(c.before);
    if (c.choice) {
      auto d = s.Decide(code, c.choice);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->status, c.decide_status) << d->body;
    }
    Json w = Wait(s, p);
    EXPECT_EQ(w.value("status", ""), c.then) << w.dump();
    // Wrapping the text in a string compares its characters; two plain char pointers would be
    // compared by address.
    if (std::string(c.then) == "ok") {
      EXPECT_EQ(w.value("email", ""), "a@example.org");
      // The token went out once; the same wait never hands out another.
      EXPECT_EQ(Wait(s, p).value("status", ""), "used");
    }
    // A decided or expired code decides nothing more.
    EXPECT_EQ(s.Decide(code, "allow")->status, 409);
  }
}

TEST(Account, OneCodeIsUsedOnceEvenByTwoPostsAtOnce) {
  Service s;
  ASSERT_TRUE(s.ok()) << s.error();
  // A race may go unnoticed in a single try, so it is run ten times, each round with a fresh code.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Pending p = StartSignin(s, "viewer", "race@example.org", "tab", DeviceKey());
    std::string code = s.mail().LastCode();
    // Both threads wait here until the other has arrived, which makes their posts overlap far more
    // often than two plain thread starts would.
    std::barrier go(2);
    // Each thread writes its own element, and both are joined at the end of the block, so no lock
    // is needed.
    int status[2] = {0, 0};
    {
      std::jthread a([&] {
        go.arrive_and_wait();
        status[0] = s.Decide(code, "allow")->status;
      });
      std::jthread b([&] {
        go.arrive_and_wait();
        status[1] = s.Decide(code, "deny")->status;
      });
    }
    // Either post may win. Sorting puts the winner's 200 before the loser's 409 whichever thread
    // it was.
    std::sort(std::begin(status), std::end(status));
    EXPECT_EQ(status[0], 200);
    EXPECT_EQ(status[1], 409);
    // The final state may be that of either choice, but it must be a decided one.
    std::string st = Wait(s, p).value("status", "");
    EXPECT_TRUE(st == "ok" || st == "denied") << st;
  }
}

TEST(Account, BadInputIsRefusedAndChangesNothing) {
  Service s;
  ASSERT_TRUE(s.ok()) << s.error();
  std::string viewer = s.SignIn("viewer", "me@example.org", "laptop", DeviceKey());
  std::string host = s.SignIn("host", "me@example.org", "pc", HostKey());
  ASSERT_FALSE(viewer.empty());
  ASSERT_FALSE(host.empty());
  // Two sign-ins are left waiting so that the id of one can be tried with the secret of the other.
  // Both halves are real, but they do not belong together.
  Pending other = StartSignin(s, "viewer", "x@example.org", "t", DeviceKey());
  Pending mine = StartSignin(s, "viewer", "y@example.org", "t", DeviceKey());
  // Puts what the refused requests could change into one string: the account as the viewer sees it
  // and the counts of waiting sign-ins. A failed count shows as -1, so it cannot pass for zero.
  auto snapshot = [&] {
    auto me = s.Get("/api/me", viewer);
    int by_ip = 0;
    auto n = s.store().CountPending("me@example.org", "127.0.0.1", ZeroTime(), &by_ip);
    return (me ? me->body : "") + std::to_string(n.value_or(-1)) + "/" + std::to_string(by_ip);
  };
  std::string before = snapshot();
  // One valid key serves the cases where something else is wrong, so that the key cannot be the
  // reason for the refusal.
  std::string ec_key = DeviceKey();
  std::string rsa_key =  // a 512-bit RSA SubjectPublicKeyInfo: DER, but not P-256
      "MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAMsb7ITmGHbHIsxL02cO9pFBxGMDwZJvBUy8HtV9ufD+Bh8Au4bpBE7K"
      "B9GvCGBz9Ez27Cjjlt1hHUvSnoSGP4sCAwEAAQ==";
  // The parameter's type is what lets the nested braces in the table become a JSON object.
  auto signin = [](Json body) { return body.dump(); };
  struct Case {
    const char* name;
    std::string method, target, body, token;
    int status;
  };
  // The sign-in cases with a full set of fields spoil one field each. A host key with 95 digits is
  // one short of the 96 in the case after it, which fails on upper case instead. The oversized
  // bodies are blanks, which would be malformed JSON with 400 if they were parsed, so 413 shows
  // that size is checked first. The all-zero code gets 404 with a choice but 400 without one, so a
  // missing choice is noticed before the code is looked up.
  const Case cases[] = {
      {"malformed json", "POST", "/api/signin", "{\"kind\":", "", 400},
      {"not an object", "POST", "/api/signin", "[1,2]", "", 400},
      {"kind of wrong type", "POST", "/api/signin",
       signin({{"kind", 1}, {"email", "a@b.c"}, {"name", "n"}, {"key", ec_key}}), "", 400},
      {"unknown kind", "POST", "/api/signin",
       signin({{"kind", "admin"}, {"email", "a@b.c"}, {"name", "n"}, {"key", ec_key}}), "", 400},
      {"e-mail without @", "POST", "/api/signin",
       signin({{"kind", "viewer"}, {"email", "ab.c"}, {"name", "n"}, {"key", ec_key}}), "", 400},
      {"host key too short", "POST", "/api/signin",
       signin({{"kind", "host"},
               {"email", "a@b.c"},
               {"name", "n"},
               {"key", "host-" + std::string(95, 'a')}}),
       "", 400},
      {"host key in upper case", "POST", "/api/signin",
       signin({{"kind", "host"},
               {"email", "a@b.c"},
               {"name", "n"},
               {"key", "host-" + std::string(96, 'A')}}),
       "", 400},
      {"viewer key not base64", "POST", "/api/signin",
       signin({{"kind", "viewer"}, {"email", "a@b.c"}, {"name", "n"}, {"key", "not base64!"}}), "",
       400},
      {"viewer key not P-256", "POST", "/api/signin",
       signin({{"kind", "viewer"}, {"email", "a@b.c"}, {"name", "n"}, {"key", rsa_key}}), "", 400},
      {"viewer key is a host key", "POST", "/api/signin",
       signin({{"kind", "viewer"}, {"email", "a@b.c"}, {"name", "n"}, {"key", HostKey()}}), "",
       400},
      {"name with a line break", "POST", "/api/signin",
       signin({{"kind", "viewer"}, {"email", "a@b.c"}, {"name", "a\nb"}, {"key", ec_key}}), "",
       400},
      {"huge body", "POST", "/api/signin", std::string(100 * 1024, ' '), "", 413},
      {"body over the route's limit", "POST", "/api/signin", std::string(20 * 1024, ' '), "", 413},
      {"wait of another sign-in", "GET", "/api/signin/wait?id=" + other.wait + "&w=" + mine.secret,
       "", "", 403},
      {"unknown wait", "GET", "/api/signin/wait?id=ffff&w=" + mine.secret, "", "", 404},
      {"unknown code", "POST", "/confirm", "c=" + std::string(64, '0') + "&do=allow", "", 404},
      {"no choice", "POST", "/confirm", "c=" + std::string(64, '0'), "", 400},
      {"beat with wrong types", "POST", "/api/hosts/beat", Json{{"Port", "443"}}.dump(), host, 400},
      {"beat with a bad LAN", "POST", "/api/hosts/beat", Json{{"LAN", {1}}}.dump(), host, 400},
      {"beat from a viewer", "POST", "/api/hosts/beat", Json{{"Name", "x"}}.dump(), viewer, 403},
      {"beat without a token", "POST", "/api/hosts/beat", Json{{"Name", "x"}}.dump(), "", 401},
      {"beat with an unknown token", "POST", "/api/hosts/beat", "{}", randHex(32), 401},
      {"enroll with a device key", "POST", "/api/hosts/enroll",
       Json{{"name", "x"}, {"key", ec_key}}.dump(), viewer, 400},
      {"enroll by a host", "POST", "/api/hosts/enroll",
       Json{{"name", "x"}, {"key", HostKey()}}.dump(), host, 403},
      {"revoke unknown", "POST", "/api/devices/revoke", Json{{"ID", "0123456789abcdef"}}.dump(),
       viewer, 404},
      {"revoke of wrong type", "POST", "/api/devices/revoke", Json{{"ID", 5}}.dump(), viewer, 400},
      {"answer to no call", "GET", "/api/hosts/answer?id=nope", "", host, 404},
      {"unknown route", "GET", "/api/nothing", "", viewer, 404},
      {"wrong method", "GET", "/api/signin", "", "", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // /confirm takes what an HTML form sends, while the API routes take JSON. With the wrong
    // content type a case could be refused for a reason other than its own.
    auto a =
        Call(s.port(), c.method, c.target, c.body, c.token,
             c.target == "/confirm" ? "application/x-www-form-urlencoded" : "application/json");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status, c.status) << a->body;
    // API refusals must explain themselves in a JSON "error" field. The confirm route and
    // oversized bodies are left out of this check.
    if (c.target != "/confirm" && c.status != 413) {
      EXPECT_FALSE(a->Parsed().value("error", "").empty()) << a->body;
    }
  }
  // The refused beats, enrolments and revocations were aimed at this account, so a partly applied
  // one would show up here.
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(s.mail().mails().size(), 4u);  // the two sign-ins of the fixture and the two waiting
}

TEST(Account, RevokedDeviceIsRefusedAtOnce) {
  Service s;
  ASSERT_TRUE(s.ok()) << s.error();
  std::string key = DeviceKey();
  std::string phone = s.SignIn("viewer", "me@example.org", "phone", key);
  std::string laptop = s.SignIn("viewer", "me@example.org", "laptop", DeviceKey());
  std::string stranger = s.SignIn("viewer", "else@example.org", "tab", DeviceKey());
  // Finds a device's id from its own token: /api/me marks the asking device with This. An empty
  // string means that no entry was marked.
  auto id_of = [&](const std::string& token) {
    Json me = s.Get("/api/me", token)->Parsed();
    for (const auto& d : me["devices"]) {
      if (d["This"] == true) return d["ID"].get<std::string>();
    }
    return std::string();
  };
  std::string phone_id = id_of(phone);
  // Another account's device is not found, and stays signed in.
  EXPECT_EQ(s.Post("/api/devices/revoke", {{"ID", phone_id}}, stranger)->status, 404);
  EXPECT_EQ(s.Get("/api/whoami", phone)->status, 200);

  // The laptop revokes the phone: a viewer may remove another device of its account, not just
  // itself.
  EXPECT_EQ(s.Post("/api/devices/revoke", {{"ID", phone_id}}, laptop)->status, 200);
  // The old token is tried on several routes, so that a route which skipped the check would be
  // noticed.
  for (const char* path : {"/api/whoami", "/api/me", "/api/ice"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(s.Get(path, phone)->status, 401);
  }
  // Only the laptop is left, so the revoked phone has gone from the list as well as losing its
  // access.
  EXPECT_EQ(s.Get("/api/me", laptop)->Parsed()["devices"].size(), 1u);
  // The key signs in again only through a new mail, and gets a new token.
  std::string again = s.SignIn("viewer", "me@example.org", "phone", key);
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again, phone);
  EXPECT_EQ(s.Get("/api/whoami", again)->status, 200);
}

TEST(Account, EnrolledHostJoinsTheViewersAccount) {
  Service s;
  ASSERT_TRUE(s.ok()) << s.error();
  std::string viewer = s.SignIn("viewer", "me@example.org", "laptop", DeviceKey());
  // No code is confirmed for the host here. The viewer's token vouches for it, and the answer
  // carries the host's token directly.
  auto e = s.Post("/api/hosts/enroll", {{"name", "office"}, {"key", HostKey()}}, viewer);
  ASSERT_TRUE(e && e->status == 200) << (e ? e->body : "");
  std::string host = e->Parsed().value("token", "");
  ASSERT_EQ(host.size(), 64u);
  EXPECT_EQ(s.Post("/api/hosts/beat", {{"Name", "office"}, {"Port", 443}}, host)->status, 200);
  Json me = s.Get("/api/me", viewer)->Parsed();
  ASSERT_EQ(me["computers"].size(), 1u);
  EXPECT_EQ(me["computers"][0]["Name"], "office");
  // The host trusts the viewer that enrolled it right away, without a further step on either side.
  EXPECT_EQ(s.Get("/api/hosts/trusted", host)->Parsed()["devices"][0]["name"], "laptop");
}

TEST(Account, UnconfirmedSigninsAreCappedPerAddressAndEmail) {
  account::ServiceOptions opt;
  // Small limits keep the test short. The six confirmed sign-ins below are more than either limit
  // allows, so they pass only if a confirmed one stops counting.
  opt.pending_per_email = 3;
  opt.pending_per_address = 5;
  Service s(opt);
  ASSERT_TRUE(s.ok()) << s.error();
  auto ask = [&](const std::string& email) {
    return s
        .Post("/api/signin",
              {{"kind", "viewer"}, {"email", email}, {"name", "n"}, {"key", DeviceKey()}})
        ->status;
  };
  // Six devices signed in one after another, each confirmed: nobody is held up.
  for (int i = 0; i < 6; ++i)
    ASSERT_FALSE(s.SignIn("viewer", "many@example.org", "d", DeviceKey()).empty()) << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask("flood@example.org"), 200);
  // The fourth request for this address is over its limit of 3. It must not count as waiting: 3
  // for flood plus other and third make the 5 that the source address may have. Had the refused
  // one been counted, third would already have been turned away.
  EXPECT_EQ(ask("flood@example.org"), 429);
  EXPECT_EQ(ask("other@example.org"), 200);
  EXPECT_EQ(ask("third@example.org"), 200);
  // This e-mail has nothing waiting, so the refusal comes from the limit per source address alone.
  EXPECT_EQ(ask("fourth@example.org"), 429);  // five wait from this address
  // Once they expire they no longer count.
  s.Advance(31min);
  EXPECT_EQ(ask("flood@example.org"), 200);
}

TEST(Account, BehindAProxyOnThisMachineTheNamedAddressCounts) {
  account::ServiceOptions opt;
  opt.pending_per_address = 2;
  Service s(opt);
  ASSERT_TRUE(s.ok()) << s.error();
  auto ask = [&](const std::string& real_ip) {
    Json body = {{"kind", "viewer"},
                 {"email", randHex(4) + "@example.org"},
                 {"name", "n"},
                 {"key", DeviceKey()}};
    // The connection itself comes from this machine, and that is the case in which the service
    // goes by the header.
    return Call(s.port(), "POST", "/api/signin", body.dump(), "", "application/json",
                {{"X-Real-IP", real_ip}})
        ->status;
  };
  // Each browser behind the proxy has its own share; one of them cannot use up the others'.
  EXPECT_EQ(ask("198.51.100.7"), 200);
  EXPECT_EQ(ask("198.51.100.7"), 200);
  EXPECT_EQ(ask("198.51.100.7"), 429);
  // The first browser has used up its two places, and a different address must still start from
  // zero.
  EXPECT_EQ(ask("198.51.100.8"), 200);
  // The page names the browser.
  auto page = s.Get("/confirm?c=" + s.mail().LastCode());
  EXPECT_NE(page->body.find("198.51.100.8"), std::string::npos);
  // A text that is not an address counts as the proxy itself.
  EXPECT_EQ(ask("not an address"), 200);
  EXPECT_EQ(ask(""), 200);
  // All three texts count towards the proxy's own address. The first two fill its 2 places, so
  // this one is refused.
  EXPECT_EQ(ask("x"), 429);
}

TEST(Account, SecretsAreStoredOnlyAsHashes) {
  Service s;
  ASSERT_TRUE(s.ok()) << s.error();
  auto a =
      s.Post("/api/signin",
             {{"kind", "viewer"}, {"email", "h@example.org"}, {"name", "n"}, {"key", DeviceKey()}});
  Json j = a->Parsed();
  // Three secrets are in play: the wait secret, the mailed code and, after approval, the token.
  // The sign-in is carried to its end so that each of them has been stored in some form.
  std::string secret = j.value("wait_secret", ""), code = s.mail().LastCode();
  ASSERT_EQ(s.Decide(code, "allow")->status, 200);
  std::string token = s.Get("/api/signin/wait?id=" + j.value("wait", "") + "&w=" + secret)
                          ->Parsed()
                          .value("token", "");
  ASSERT_FALSE(token.empty());
  // The database and its write-ahead log, as they lie on disk.
  std::string disk = ReadFile(s.db_path()) + ReadFile(s.db_path() + "-wal");
  ASSERT_FALSE(disk.empty());
  // The first pair is spelled out because it sets the element type; the braces after it are
  // converted to that type.
  for (const auto& [what, value] :
       {std::pair{"token", token}, {"wait secret", secret}, {"code", code}}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(disk.find(value), std::string::npos);
    // Finding the hash proves that the record is in the bytes searched. Without it, the check
    // above would also pass on a file that lacks the row.
    EXPECT_NE(disk.find(hashToken(value)), std::string::npos);
  }
}

TEST(Account, DatabaseKeepsItsSchemaVersionAndRefusesANewerOne) {
  TempDir dir;
  std::string path = dir / "a.db";
  {
    // The store is closed at the end of this block, so the next opening starts from what is on
    // disk.
    auto st = account::OpenSQLite(path);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Opening again migrates nothing and keeps what is there.
  ASSERT_TRUE(account::OpenSQLite(path));
  // A plain connection beside the store lets the test read the schema directly and then alter it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Returns the first column of the first row as text, or an empty string when there is no row.
  auto scalar = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    std::string out = sqlite3_step(st) == SQLITE_ROW
                          ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                          : "";
    // SQLite refuses to close a connection that still has open statements, so each one is
    // finalized here.
    sqlite3_finalize(st);
    return out;
  };
  // A second migration would have added a row and made this "1,1".
  EXPECT_EQ(scalar("SELECT group_concat(version) FROM schema_version"), "1");
  // WAL mode is recorded in the database file, so this connection sees it although it never set
  // it.
  EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
  // Stands for a database written by a later program. Opening it must fail instead of working on a
  // schema this code does not know.
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO schema_version VALUES (99)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto newer = account::OpenSQLite(path);
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().message().find("newer"), std::string::npos) << newer.error().message();
}

TEST(Account, IceAnswerCarriesSharedSecretCredentials) {
  // RFC 2202-style check of the MAC and encoding: HMAC-SHA1("key", the fox sentence).
  EXPECT_EQ(account::TURNCredential("key", "The quick brown fox jumps over the lazy dog"),
            "3nybhbi3iqa8ino29wqQcBydtNk=");
  account::ServiceOptions opt;
  opt.ice.stun = {"stun:192.0.2.1:3478"};
  opt.ice.turn = {"turn:192.0.2.1:3478?transport=udp"};
  opt.ice.secret = "s3cret";
  opt.ice.ttl = 2h;
  Service s(opt);
  ASSERT_TRUE(s.ok()) << s.error();
  std::string viewer = s.SignIn("viewer", "me@example.org", "laptop", DeviceKey());
  auto a = s.Get("/api/ice", viewer);
  ASSERT_TRUE(a && a->status == 200);
  Json servers = a->Parsed()["servers"];
  ASSERT_EQ(servers.size(), 2u) << a->body;
  EXPECT_EQ(servers[0]["urls"], Json({"stun:192.0.2.1:3478"}));
  EXPECT_EQ(servers[1]["urls"], Json({"turn:192.0.2.1:3478?transport=udp"}));
  // The username starts with its expiry in Unix seconds, followed by a colon. A TURN server that
  // holds the same secret can check time and MAC from the username alone, without asking this
  // service.
  std::string user = servers[1]["username"];
  auto colon = user.find(':');
  ASSERT_NE(colon, std::string::npos);
  auto expiry = std::chrono::seconds(std::stoll(user.substr(0, colon)));
  // The fixture's clock makes the expiry predictable: its present time plus the ttl of 2 hours.
  EXPECT_EQ(expiry,
            std::chrono::duration_cast<std::chrono::seconds>(s.now().time_since_epoch()) + 2h);
  // The MAC covers the whole username, so changing the expiry would make the credential invalid.
  EXPECT_EQ(servers[1]["credential"], account::TURNCredential("s3cret", user));
  // These credentials give use of the TURN server, so they are not handed out without a token.
  EXPECT_EQ(s.Get("/api/ice")->status, 401);
}

}  // namespace
}  // namespace orvane::testing::acct
