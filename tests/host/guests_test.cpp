// Guests over real signalling: invites and their links, the join queue and the owner's
// decision through the admin API, the slot rules, permission changes and the roster.
#include <gtest/gtest.h>

#include <regex>

#include "base/strings.h"
#include "host/test_host.h"
#include "support/eventually.h"
#include "support/matchers.h"

namespace orvane::host {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Fetch;
using testing::FetchOptions;
using testing::HTTPAnswer;
using testing::ReadFile;
using testing::TestHost;
using testing::Viewer;

HTTPAnswer Post(int port, const std::string& action, const Json& body) {
  FetchOptions opt;
  opt.method = "POST";
  opt.headers = {{"X-Orvane", "1"}};
  opt.body = body.dump();
  auto a = Fetch(port, "/api/admin/" + action, opt);
  EXPECT_THAT(a, IsOk());
  return a ? *a : HTTPAnswer{};
}
Json Joins(TestHost& t) { return t.host->joinList(); }

// A host with one trusted viewer holding pad 1, and an invite.
class Guests : public ::testing::Test {
 protected:
  void SetUp() override {
    t.host->LanIPs = [] { return std::vector<std::string>{"192.168.7.2", "10.0.0.9"}; };
    t.host->Pads = pads;
    port = t.Start();
    ASSERT_NE(port, 0);
    owner = std::make_unique<Viewer>(port);
    t.host->addPaired(owner->key.Public(), "Laptop");
    owner->Auth("Laptop");
    ASSERT_EQ(owner->Next()["t"], "ready");
    HTTPAnswer a = Post(port, "invite", {{"Note", "friends"}});
    ASSERT_EQ(a.status, 200);
    invite = Json::parse(a.body);
    std::string link = invite["links"][0];
    token = link.substr(link.find("#invite=") + 8);
  }
  // A guest that asked and is waiting.
  std::unique_ptr<Viewer> Ask(const std::string& name, const std::string& with = "") {
    auto g = std::make_unique<Viewer>(port);
    g->Auth(name, {{"invite", with.empty() ? token : with}});
    return g;
  }
  std::string JoinID(const std::string& name) {
    std::string id;
    EXPECT_TRUE(Eventually([&] {
      for (const auto& j : Joins(t))
        if (j["name"] == name) id = j["id"];
      return !id.empty();
    }));
    return id;
  }

  TestHost t;
  std::shared_ptr<pad::Fake> pads = std::make_shared<pad::Fake>();
  int port = 0;
  std::unique_ptr<Viewer> owner;
  Json invite;
  std::string token;
};

TEST(Join, TheFirstDecisionIsKeptAndLaterOnesAreDropped) {
  Join j;
  EXPECT_TRUE(j.offer({true, false, 0}));
  EXPECT_FALSE(j.offer({true, true, 3}));
  EXPECT_FALSE(j.offer({false, false, 0}));
  auto d = j.wait(Context(), 0s);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->ok);
  EXPECT_FALSE(d->kbm);
  EXPECT_EQ(d->pad, 0);
  // No decision: the wait ends at its limit, or at once when the context ends.
  Join none;
  EXPECT_FALSE(none.wait(Context(), 50ms).has_value());
  Context gone;
  std::jthread closer([gone] { gone.Cancel(); });
  EXPECT_FALSE(none.wait(gone, 120s).has_value());
}

TEST_F(Guests, InviteLinksPerLANAddressAndTheStoredRecord) {
  EXPECT_TRUE(std::regex_match(invite["id"].get<std::string>(), std::regex("[0-9a-f]{8}")));
  ASSERT_EQ(invite["links"].size(), 2u);
  EXPECT_EQ(invite["links"][0],
            "https://192.168.7.2:" + std::to_string(port) + "/#invite=" + token);
  EXPECT_EQ(invite["links"][1], "https://10.0.0.9:" + std::to_string(port) + "/#invite=" + token);
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}")));
  // The token itself is only in the links: host.json holds its hash.
  std::string file = ReadFile(t.dir / "host.json");
  EXPECT_EQ(file.find(token), std::string::npos);
  EXPECT_NE(file.find(hashToken(token)), std::string::npos);

  struct Case {
    std::string note, stored;
  } notes[] = {
      {"   ", ""},
      {std::string(50, 'a'), std::string(40, 'a')},
      // 39 bytes and a two-byte letter: the letter does not fit and goes whole.
      {std::string(39, 'b') + "é" + "x", std::string(39, 'b')},
      {"  Ünïcödé  ", "Ünïcödé"},
  };
  for (const auto& c : notes) {
    SCOPED_TRACE(c.note);
    HTTPAnswer a = Post(port, "invite", {{"Note", c.note}});
    Json id = Json::parse(a.body)["id"];
    bool found = false;
    for (const auto& i : t.host->inviteList())
      if (i["id"] == id) found = i["note"] == c.stored;
    EXPECT_TRUE(found);
  }
  t.host->LanIPs = [] { return std::vector<std::string>{}; };
  EXPECT_TRUE(Json::parse(Post(port, "invite", Json::object()).body)["links"].is_null());
}

TEST_F(Guests, ApprovedViewOnlyThenGivenKeyboardAndPadTwo) {
  auto g = Ask("Friend");
  EXPECT_EQ(g->Next(), (Json{{"t", "waiting"}, {"host", "Desk"}}));
  std::string id = JoinID("Friend");
  Json join = Joins(t)[0];
  EXPECT_EQ(join["ip"], "127.0.0.1");
  EXPECT_EQ(join["email"], "");
  auto calls = t.notifier->Calls();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const auto& names) {
    return std::find(names.begin(), names.end(), "join:Friend") != names.end();
  }));

  EXPECT_EQ(Post(port, "approve", {{"ID", id}}).status, 200);
  // A second approval changes nothing: the decision was taken (while the guest is still being
  // admitted it is dropped, once admitted the request is gone).
  HTTPAnswer again = Post(port, "approve", {{"ID", id}, {"KBM", true}, {"Pad", 3}});
  EXPECT_TRUE(again.body == "{\"status\":\"ok\"}\n" || again.body == "that request is gone\n")
      << again.body;
  Json ready = g->Next();
  EXPECT_EQ(ready["t"], "ready");
  EXPECT_EQ(ready["perm"], "view only");
  EXPECT_TRUE(Eventually([&] { return Joins(t).empty(); }));
  EXPECT_EQ(Post(port, "approve", {{"ID", id}}).body, "that request is gone\n");

  std::shared_ptr<Session> guest;
  for (const auto& s : t.host->registry.snapshot())
    if (s->Guest) guest = s;
  ASSERT_TRUE(guest);
  // View only: the pad channel drives nothing.
  const std::string state = R"({"b":4096,"lx":0.5,"ly":0,"rx":0,"ry":0,"lt":0,"rt":0})";
  t.host->onPad(*guest, state);
  EXPECT_EQ(pads->Plugged().count(2), 0u);

  struct Case {
    Json body;
    std::string answer;
  } rules[] = {
      {{{"ID", guest->ID}, {"Pad", -1}}, "that pad slot is in use\n"},
      {{{"ID", guest->ID}, {"Pad", 5}}, "that pad slot is in use\n"},
      {{{"ID", guest->ID}, {"Pad", 7}}, "that pad slot is in use\n"},
      {{{"ID", guest->ID}, {"Pad", 1}}, "that pad slot is in use\n"},  // the laptop's
      {{{"ID", "nosuch"}, {"KBM", true}}, "no such session\n"},
      {{{"ID", guest->ID}, {"KBM", true}, {"Pad", 2}}, "{\"status\":\"ok\"}\n"},
  };
  for (const auto& c : rules) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(Post(port, "perm", c.body).body, c.answer);
  }
  {
    MutexLock lock(guest->pmu);
    EXPECT_EQ(guest->permString(), "keyboard + mouse + pad 2");
  }
  t.host->onPad(*guest, state);
  EXPECT_EQ(pads->Plugged()[2], true);

  // Everyone's roster shows the guest with its rights.
  auto guestEntry = [](const Json& roster) {
    for (const auto& e : roster)
      if (e["guest"] == true) return e;
    return Json();
  };
  ASSERT_TRUE(Eventually([&] {
    g->ws->Read(1s).map([&](const Json& m) {
      if (m["t"] == "roster") g->rosters.push_back(m["roster"]);
    });
    return !g->rosters.empty() &&
           guestEntry(g->rosters.back())["perm"] == "keyboard + mouse + pad 2";
  }));
  // The owner's too.
  ASSERT_TRUE(Eventually([&] {
    owner->ws->Read(1s).map([&](const Json& m) {
      if (m["t"] == "roster") owner->rosters.push_back(m["roster"]);
    });
    return !owner->rosters.empty() && guestEntry(owner->rosters.back())["pad"] == 2;
  }));
  EXPECT_EQ(guestEntry(owner->rosters.back())["you"], false);
  EXPECT_EQ(owner->rosters.back().size(), 2u);
  Json entry = guestEntry(g->rosters.back());
  EXPECT_EQ(entry["you"], true);
  EXPECT_EQ(entry["pad"], 2);
  EXPECT_FALSE(entry.contains("email"));

  // Taking the keyboard away keeps the pad; taking the pad away unplugs it.
  EXPECT_EQ(Post(port, "perm", {{"ID", guest->ID}, {"KBM", false}}).status, 200);
  EXPECT_EQ(pads->Plugged()[2], true);
  EXPECT_EQ(Post(port, "perm", {{"ID", guest->ID}, {"Pad", 0}}).status, 200);
  EXPECT_EQ(pads->Plugged()[2], false);
  std::string log = t.SessionsLog();
  EXPECT_NE(log.find("guest Friend (127.0.0.1) asks to join"), std::string::npos);
  EXPECT_NE(log.find("guest Friend approved (view only)"), std::string::npos);
  EXPECT_NE(log.find("session " + guest->ID + ": Friend now keyboard + mouse + pad 2"),
            std::string::npos);
}

TEST_F(Guests, SlotRulesOfApproval) {
  struct Case {
    Json decision;
    std::string error;  // of the approval, empty when it admits
    std::string perm;   // what the guest is admitted with
  } cases[] = {
      {{{"Pad", 1}}, "pad 1 is in use\n", ""},  // the laptop's
      {{{"Pad", 7}}, "", "view only"},
      {{{"Pad", "2"}, {"KBM", "yes"}}, "", "view only"},
      {{{"Pad", -1}, {"KBM", true}}, "", "keyboard + mouse + pad 2"},
      {{{"Pad", 2}}, "pad 2 is in use\n", ""},  // the guest just admitted holds it
      {{{"Pad", 0}, {"KBM", true}}, "", "keyboard + mouse"},
  };
  std::vector<std::unique_ptr<Viewer>> admitted;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision.dump());
    std::string name = "Guest" + std::to_string(++n);
    auto g = Ask(name);
    ASSERT_EQ(g->Next()["t"], "waiting");
    Json body = c.decision;
    body["ID"] = JoinID(name);
    HTTPAnswer a = Post(port, "approve", body);
    if (!c.error.empty()) {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, c.error);
      EXPECT_EQ(Post(port, "deny", {{"ID", body["ID"]}}).status, 200);
      EXPECT_EQ(g->Next(), (Json{{"t", "error"}, {"error", "The host said no."}}));
      continue;
    }
    Json ready = g->Next();
    EXPECT_EQ(ready["perm"], c.perm);
    admitted.push_back(std::move(g));
  }
  // With all four slots held, -1 admits without a pad.
  std::vector<std::unique_ptr<Viewer>> more;
  for (int i = 0; i < 2; ++i) {
    auto g = Ask("Padder" + std::to_string(i));
    ASSERT_EQ(g->Next()["t"], "waiting");
    Post(port, "approve", {{"ID", JoinID("Padder" + std::to_string(i))}, {"Pad", -1}});
    EXPECT_EQ(g->Next()["perm"], i == 0 ? "pad 3" : "pad 4");
    more.push_back(std::move(g));
  }
  auto last = Ask("Late");
  ASSERT_EQ(last->Next()["t"], "waiting");
  Post(port, "approve", {{"ID", JoinID("Late")}, {"Pad", -1}});
  EXPECT_EQ(last->Next()["perm"], "view only");
}

TEST_F(Guests, RefusedLinksAndWaitsThatEnd) {
  // A wrong token, one of the wrong length, an expired invite and a withdrawn one.
  const std::string refused = "This invite link is not valid any more. Ask for a new one.";
  auto expect_refused = [&](const std::string& with) {
    auto g = Ask("Nope", with);
    EXPECT_EQ(g->Next(), (Json{{"t", "error"}, {"error", refused}}));
    EXPECT_THAT(g->ws->ExpectClosed(), IsOk());
  };
  expect_refused(std::string(32, '0'));
  expect_refused(token.substr(0, 31));
  expect_refused(token + "0");
  std::string id = invite["id"];
  {
    std::lock_guard lock(*t.host->Cfg);
    for (auto& i : *t.host->Cfg->Invites)
      if (i.ID == id) i.Expires = Now() - 1s;
  }
  expect_refused(token);
  EXPECT_TRUE(t.host->inviteList().empty());
  {
    std::lock_guard lock(*t.host->Cfg);
    EXPECT_EQ(t.host->Cfg->Invites->size(), 1u);  // kept until the next invite prunes it
  }
  HTTPAnswer fresh = Post(port, "invite", Json::object());
  std::string link = Json::parse(fresh.body)["links"][0];
  token = link.substr(link.find("#invite=") + 8);
  {
    std::lock_guard lock(*t.host->Cfg);
    EXPECT_EQ(t.host->Cfg->Invites->size(), 1u);
  }

  // Nobody decides in time. (Nobody else is waiting meanwhile: a guest reads the wait when it
  // starts waiting, which on a loaded machine can be well after it was told to wait.)
  t.host->JoinWait = 200ms;
  auto c = Ask("Gamma");
  EXPECT_EQ(c->Next()["t"], "waiting");
  EXPECT_EQ(c->Next(), (Json{{"t", "error"}, {"error", "Nobody approved in time. Try again."}}));
  t.host->JoinWait = 120s;

  // The same link twice: two requests. One page closes while waiting: its join goes at once.
  auto a = Ask("Alpha");
  auto b = Ask("Beta");
  ASSERT_EQ(a->Next()["t"], "waiting");
  ASSERT_EQ(b->Next()["t"], "waiting");
  EXPECT_TRUE(Eventually([&] { return Joins(t).size() == 2; }));
  a->ws->Close();
  EXPECT_TRUE(
      Eventually([&] { return Joins(t).size() == 1 && Joins(t)[0]["name"] == "Beta"; }, 10s));
  // Withdrawn: refused from then on, also for the one still asking with it later.
  EXPECT_EQ(Post(port, "uninvite", {{"ID", Json::parse(fresh.body)["id"]}}).status, 200);
  expect_refused(token);
  EXPECT_TRUE(Eventually([&] { return Joins(t).size() == 1; }));  // Beta still waits
}

TEST_F(Guests, AHundredWaitingGuestsAreEachDecided) {
  std::vector<std::unique_ptr<Viewer>> waiting;
  for (int i = 0; i < 100; ++i) waiting.push_back(Ask("G" + std::to_string(i)));
  for (auto& g : waiting) ASSERT_EQ(g->Next()["t"], "waiting");
  ASSERT_TRUE(Eventually([&] { return Joins(t).size() == 100; }));
  Json joins = Joins(t);
  for (size_t i = 1; i < joins.size(); ++i)
    EXPECT_LE(joins[i - 1]["since"].get<std::string>(), joins[i]["since"].get<std::string>());
  auto names = t.host->names();
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const auto& n) { return n.rfind("join:", 0) == 0; }),
            100);
  for (const auto& j : joins) EXPECT_EQ(Post(port, "deny", {{"ID", j["id"]}}).status, 200);
  for (auto& g : waiting)
    EXPECT_EQ(g->Next(), (Json{{"t", "error"}, {"error", "The host said no."}}));
  EXPECT_TRUE(Eventually([&] { return Joins(t).empty(); }));
}

// Signed in to an account, the host asks the sign-in service who the guest is: a guest that
// brings no account token is asked to sign in, and the service's refusal is passed on.
TEST_F(Guests, ASignedInHostChecksTheGuestsAccount) {
  {
    std::lock_guard lock(*t.host->Cfg);
    t.host->Cfg->AccountTok = "host-token";
  }
  auto plain = Ask("NoToken");
  EXPECT_EQ(plain->Next(), (Json{{"t", "signin"}}));
  EXPECT_THAT(plain->ws->ExpectClosed(), IsOk());
  auto with = std::make_unique<Viewer>(port);
  with->Auth("WithToken", {{"invite", token}, {"token", "guest-token"}});
  auto whoami = t.host->whoami(Context(), "guest-token");
  ASSERT_FALSE(whoami.has_value());  // the account link answers for itself
  EXPECT_EQ(with->Next(), (Json{{"t", "error"}, {"error", whoami.error().message()}}));
  EXPECT_TRUE(Joins(t).empty());
}

}  // namespace
}  // namespace orvane::host
