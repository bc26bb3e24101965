// The application's account client against the real sign-in service (in this process, on
// loopback), the mailed link followed as a person follows it: sign-in and its wait, the
// refresh of the account's computers and its 401, sign-out, the account's devices, and
// enrolling a real host on this PC.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "../host/test_host.h"
#include "account/fixture.h"
#include "app/app.h"
#include "app_fixture.h"
#include "proto/host_info.h"
#include "recording_shell.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orvane::testing::Eventually;
using testing::Answer;
namespace acct = orvane::testing::acct;

constexpr char kAnn[] = "ann@example.org";

class AccountTest : public testing::AppFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.ok()) << svc_.error();
    ASSERT_NO_FATAL_FAILURE(OpenAppStore());
    store_->Update([&](persisted& p) {
      p.account_url = "http://127.0.0.1:" + std::to_string(svc_.port());
      p.device_name = "Laptop";
    });
  }
  // Starts the application; timing changes the default short test timing first.
  void StartApp(std::function<void(Timing&)> timing = nullptr) {
    AppFixture::StartApp({tmp_ / "hostdir"}, nullptr, [&](App& app) {
      app.timing.signin_poll = 20ms;
      app.timing.account_every = 50ms;
      app.timing.local_every = 50ms;
      if (timing) timing(app.timing);
      app.SetShell(shell_);
    });
  }
  json State() { return json::parse(Get("/api/state").body, nullptr, false); }
  json Signin() { return State()["signin"]; }
  // Asks to sign in as email; the answer.
  json AskSignin(const std::string& email) {
    Answer a = Post("/api/signin", json{{"Email", email}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body, nullptr, false);
  }
  // Signs the device in directly at the service.
  void SignedInAlready() {
    std::string token = svc_.SignIn("viewer", kAnn, "Laptop", store_->PublicKey());
    ASSERT_FALSE(token.empty());
    store_->Update([&](persisted& p) {
      p.email = kAnn;
      p.token = token;
    });
  }

  acct::Service svc_;
  std::shared_ptr<testing::RecordingShell> shell_ = std::make_shared<testing::RecordingShell>();
};

TEST_F(AccountTest, SignInByMailEndsSignedInOnceTheLinkIsFollowed) {
  StartApp();
  json asked = AskSignin("  Ann@Example.org ");
  EXPECT_EQ(asked, json({{"status", "pending"}, {"email", kAnn}}));
  EXPECT_EQ(Signin(), json({{"email", kAnn}, {"status", "pending"}}));
  ASSERT_EQ(svc_.mail().mails().size(), 1u);
  EXPECT_EQ(svc_.mail().mails()[0].to, kAnn);

  auto d = svc_.Decide(svc_.mail().LastCode(), "allow");
  ASSERT_TRUE(d && d->status == 200);
  ASSERT_TRUE(Eventually([&] { return State()["signed_in"] == true; }));
  json s = State();
  EXPECT_TRUE(s["signin"].is_null());
  EXPECT_EQ(s["email"], kAnn);
  EXPECT_EQ(store_->Get().email, kAnn);
  EXPECT_THAT(shell_->Notes(), ::testing::Contains(std::pair<std::string, std::string>(
                                   "Orvane Remote", std::string("Signed in as ") + kAnn)));
  EXPECT_GE(shell_->Shown(), 1);
  // The service knows the device by its key and name.
  auto dev = svc_.store().DeviceByToken(hashToken(store_->Get().token));
  ASSERT_TRUE(dev && *dev);
  EXPECT_EQ((*dev)->name, "Laptop");
  EXPECT_EQ((*dev)->key, store_->PublicKey());

  // A text without "@" is refused before anything is sent.
  Answer bad = Post("/api/signin", R"({"Email":"  ann.example.org "})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body, nullptr, false), json({{"error", "Type your email address."}}));
  EXPECT_EQ(svc_.mail().mails().size(), 1u);
}

TEST_F(AccountTest, AWaitThatFailsSaysWhy) {
  struct Case {
    const char* name;
    std::function<void(Timing&)> timing;
    std::function<void(acct::Service&)> act;
    std::string error;
  } cases[] = {
      {"denied from the mail", nullptr,
       [](acct::Service& s) { ASSERT_TRUE(s.Decide(s.mail().LastCode(), "deny")); },
       std::string(kSigninDenied)},
      {"the service says expired", nullptr, [](acct::Service& s) { s.Advance(31min); },
       std::string(kSigninExpired)},
      // Nobody follows the link: after the last poll the wait has expired too.
      {"the last poll passed", [](Timing& t) { t.signin_polls = 3; }, [](acct::Service&) {},
       std::string(kSigninExpired)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartApp(c.timing);
    AskSignin(kAnn);
    c.act(svc_);
    ASSERT_TRUE(Eventually([&] { return Signin().value("status", "") == "error"; }));
    EXPECT_EQ(Signin(), json({{"email", kAnn}, {"status", "error"}, {"error", c.error}}));
    EXPECT_EQ(State()["signed_in"], false);
    // Sign-out clears the failure.
    EXPECT_EQ(Post("/api/signout", "").status, 200);
    EXPECT_TRUE(Signin().is_null());
    app_.reset();
    svc_.Advance(31min);  // the earlier sign-ins no longer count against the address
  }
}

TEST_F(AccountTest, AReplacedOrCancelledWaitEndsWithoutTouchingTheState) {
  StartApp();
  // Replaced by a second sign-in with the same address: following the first link must not sign
  // the device in, and the second one's refusal is what the state shows.
  AskSignin(kAnn);
  std::string first = svc_.mail().LastCode();
  AskSignin(kAnn);
  std::string second = svc_.mail().LastCode();
  ASSERT_NE(first, second);
  ASSERT_TRUE(svc_.Decide(first, "allow"));
  ASSERT_TRUE(svc_.Decide(second, "deny"));
  ASSERT_TRUE(Eventually([&] { return Signin().value("status", "") == "error"; }));
  EXPECT_EQ(Signin()["error"], kSigninDenied);
  EXPECT_EQ(State()["signed_in"], false);
  EXPECT_TRUE(store_->Get().token.empty());

  // Cancelled by sign-out while pending: the link followed afterwards changes nothing, and a
  // later sign-in with another address fails on its own.
  ASSERT_EQ(Post("/api/signout", "").status, 200);
  svc_.Advance(31min);
  AskSignin(kAnn);
  std::string cancelled = svc_.mail().LastCode();
  ASSERT_EQ(Post("/api/signout", "").status, 200);
  EXPECT_TRUE(Signin().is_null());
  ASSERT_TRUE(svc_.Decide(cancelled, "allow"));
  AskSignin("bob@example.org");
  ASSERT_TRUE(svc_.Decide(svc_.mail().LastCode(), "deny"));
  ASSERT_TRUE(Eventually([&] { return Signin().value("status", "") == "error"; }));
  EXPECT_EQ(Signin()["email"], "bob@example.org");
  EXPECT_TRUE(store_->Get().token.empty());
}

TEST_F(AccountTest, TheLoopListsTheAccountsComputersAndA401SignsTheDeviceOut) {
  SignedInAlready();
  auto host = svc_.Post("/api/hosts/enroll", {{"name", "Den"}, {"key", acct::HostKey()}},
                        store_->Get().token);
  ASSERT_TRUE(host && host->status == 200);
  StartApp();
  ASSERT_TRUE(Eventually([&] { return State()["computers"].size() == 1; }));
  json c = State()["computers"][0];
  EXPECT_EQ(c["id"], "acct:" + host->Parsed().value("ID", ""));
  EXPECT_EQ(c["name"], "Den");
  EXPECT_EQ(c["mine"], true);
  EXPECT_EQ(c["where"], "offline");  // it never beat

  // The account's devices pass through as the service answered them.
  Answer me = Get("/api/acct/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.Header("Content-Type"), "application/json");
  json devices = json::parse(me.body, nullptr, false)["devices"];
  ASSERT_EQ(devices.size(), 2u);

  // Another device of the account signs this one out: the next refresh gets 401.
  std::string phone = svc_.SignIn("viewer", kAnn, "Phone", acct::DeviceKey());
  auto dev = svc_.store().DeviceByToken(hashToken(store_->Get().token));
  ASSERT_TRUE(dev && *dev);
  ASSERT_TRUE(svc_.Post("/api/devices/revoke", {{"ID", (*dev)->id}}, phone));
  ASSERT_TRUE(Eventually([&] { return State()["signed_in"] == false; }));
  EXPECT_TRUE(store_->Get().token.empty());
  EXPECT_EQ(store_->Get().email, kAnn);
  ASSERT_TRUE(Eventually([&] { return State()["computers"].empty(); }));
  Answer gone = Get("/api/acct/me");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(json::parse(gone.body, nullptr, false), json({{"error", "not signed in"}}));
}

TEST_F(AccountTest, RevokeSignsOutAnotherDevice) {
  SignedInAlready();
  std::string phone = svc_.SignIn("viewer", kAnn, "Phone", acct::DeviceKey());
  auto phone_dev = svc_.store().DeviceByToken(hashToken(phone));
  ASSERT_TRUE(phone_dev && *phone_dev);
  StartApp();
  Answer a = Post("/api/acct/revoke", json{{"ID", (*phone_dev)->id}}.dump());
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"status\":\"ok\"}\n");
  auto after = svc_.store().DeviceByToken(hashToken(phone));
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  // The service's own refusal text comes back.
  Answer again = Post("/api/acct/revoke", json{{"ID", (*phone_dev)->id}}.dump());
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(json::parse(again.body, nullptr, false),
            json({{"error", "no such device in this account"}}));
}

TEST_F(AccountTest, HomeNetworkOnlyAndAnUnreachableServiceAreClearTexts) {
  SignedInAlready();
  store_->Update([](persisted& p) { p.local_only = true; });
  StartApp();
  auto error_of = [](const Answer& a) {
    return json::parse(a.body, nullptr, false).value("error", "");
  };
  EXPECT_EQ(error_of(Post("/api/signin", R"({"Email":"ann@example.org"})")), kLocalOnlyText);
  EXPECT_EQ(error_of(Post("/api/acct/revoke", R"({"ID":"x"})")), kLocalOnlyText);
  EXPECT_EQ(error_of(Get("/api/acct/me")), "not signed in");
  EXPECT_EQ(svc_.mail().mails().size(), 1u);  // only the one of SignedInAlready

  // Switched off again but the service gone: the loop says so and keeps the computers.
  app_.reset();
  auto host = svc_.Post("/api/hosts/enroll", {{"name", "Den"}, {"key", acct::HostKey()}},
                        store_->Get().token);
  ASSERT_TRUE(host && host->status == 200);
  store_->Update([](persisted& p) { p.local_only = false; });
  StartApp();
  ASSERT_TRUE(Eventually([&] { return State()["computers"].size() == 1; }));
  int closed = orvane::testing::FreePort();
  store_->Update(
      [&](persisted& p) { p.account_url = "http://127.0.0.1:" + std::to_string(closed); });
  ASSERT_TRUE(Eventually([&] { return State()["account_error"] == kServiceUnreachable; }));
  EXPECT_EQ(State()["computers"].size(), 1u);
  EXPECT_EQ(State()["signed_in"], true);
}

// A real host on this PC, its host-info.json in the application's host folder.
struct HostHere {
  explicit HostHere(const std::string& hostdir) {
    port = t.Start();
    std::filesystem::create_directories(hostdir + "/public");
    proto::HostInfo info;
    info.ID = t.HostID();
    info.Port = port;
    info.Fingerprint = t.tls.fingerprint;
    orvane::testing::WriteFile(hostdir + "/public/host-info.json", proto::EncodeHostInfo(info));
  }
  std::pair<std::string, std::string> Account() {
    std::lock_guard lock(*t.host->Cfg);
    return {t.host->Cfg->AccountEm, t.host->Cfg->AccountTok};
  }
  orvane::testing::TestHost t;
  int port = 0;
};

TEST_F(AccountTest, TheHostOnThisPCJoinsTheAccountButIsNeverMovedSilently) {
  HostHere here(tmp_ / "hostdir");
  ASSERT_NE(here.port, 0);
  {
    // Signed in to another account already.
    std::lock_guard lock(*here.t.host->Cfg);
    here.t.host->Cfg->AccountEm = "zoe@example.org";
    here.t.host->Cfg->AccountTok = "zoe-token";
    here.t.host->Cfg->AccountURL = "http://127.0.0.1:1";
  }
  SignedInAlready();
  StartApp();
  ASSERT_TRUE(Eventually([&] { return !State()["host_move"].is_null(); }));
  EXPECT_EQ(State()["host_move"],
            json({{"from", "zoe@example.org"},
                  {"to", kAnn},
                  {"question",
                   "This PC's host is signed in as zoe@example.org. Move it to "
                   "ann@example.org?"}}));
  EXPECT_EQ(here.Account().second, "zoe-token");

  // The person says yes: the host gets a token of this account and its own key.
  Answer moved = Post("/api/acct/movehost", R"({"Move":true})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_TRUE(State()["host_move"].is_null());
  auto [email, token] = here.Account();
  EXPECT_EQ(email, kAnn);
  auto dev = svc_.store().DeviceByToken(hashToken(token));
  ASSERT_TRUE(dev && *dev);
  EXPECT_EQ((*dev)->kind, "host");
  EXPECT_EQ((*dev)->name, "Desk");
  {
    std::lock_guard lock(*here.t.host->Cfg);
    EXPECT_TRUE(std::regex_match(here.t.host->Cfg->AccountKey, std::regex("host-[0-9a-f]{96}")));
    EXPECT_EQ(here.t.host->Cfg->AccountURL, store_->Get().account_url);
  }

  // Already in this account (letter case aside): nothing is enrolled again.
  {
    std::lock_guard lock(*here.t.host->Cfg);
    here.t.host->Cfg->AccountEm = "ANN@example.org";
  }
  // Asked to move it anyway, the check of the account comes first.
  ASSERT_EQ(Post("/api/acct/movehost", R"({"Move":true})").status, 200);
  Answer me = Get("/api/acct/me");
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(json::parse(me.body, nullptr, false)["computers"].size(), 1u);
  EXPECT_EQ(here.Account().second, token);
}

TEST_F(AccountTest, ASignedOutHostIsEnrolledAtSignIn) {
  HostHere here(tmp_ / "hostdir");
  ASSERT_NE(here.port, 0);
  StartApp();
  AskSignin(kAnn);
  ASSERT_TRUE(svc_.Decide(svc_.mail().LastCode(), "allow"));
  ASSERT_TRUE(Eventually([&] { return here.Account().first == kAnn; }));
  // The account lists it under the host's name.
  ASSERT_TRUE(Eventually([&] {
    json list = json::parse(Get("/api/acct/me").body, nullptr, false)["computers"];
    return list.size() == 1 && list[0].value("Name", "") == "Desk";
  }));
  EXPECT_EQ(State()["account_error"], "");
}

TEST_F(AccountTest, AFailedEnrolmentIsTheAccountError) {
  HostHere here(tmp_ / "hostdir");
  ASSERT_NE(here.port, 0);
  SignedInAlready();
  {
    std::lock_guard lock(*here.t.host->Cfg);
    here.t.host->Cfg->Name = std::string(300, 'x');  // more than the service takes
  }
  // A refresh that succeeds clears the account error: none comes while the test looks.
  StartApp([](Timing& t) { t.account_every = 10min; });
  ASSERT_TRUE(Eventually(
      [&] { return State()["account_error"].get<std::string>().starts_with(kEnrollFailed); }));
  EXPECT_EQ(State()["account_error"],
            std::string(kEnrollFailed) + "the name is too long or holds control characters");
  EXPECT_TRUE(here.Account().second.empty());
}

}  // namespace
}  // namespace orvane::app
