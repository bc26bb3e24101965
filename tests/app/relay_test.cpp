// The bridge's "internet" road through the real sign-in service (orvane-account's server,
// routes and store in this process): ICE servers first, the call carried by the relay, the
// account's id as the one the host must answer as, and "is not online" while the host has no
// link. The host's end is played by the test over the service's host routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/fixture.h"
#include "app/bridge.h"
#include "app/net_dialer.h"
#include "app_fixture.h"
#include "host/verify.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "window_ws.h"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testws::IO;
using testws::Next;
using testws::WindowWS;
namespace acct = orvane::testing::acct;

class RelayTest : public testing::AppFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.ok()) << svc_.error();
    ASSERT_NO_FATAL_FAILURE(OpenAppStore());
    std::string token = svc_.SignIn("viewer", "me@example.org", "laptop", store_->PublicKey());
    ASSERT_FALSE(token.empty());
    auto e = svc_.Post("/api/hosts/enroll", {{"name", "den"}, {"key", acct::HostKey()}}, token);
    ASSERT_TRUE(e && e->status == 200);
    host_token_ = e->Parsed().value("token", "");
    host_id_ = e->Parsed().value("ID", "");
    // Online in the account: the application's own refresh lists it so.
    auto beat =
        svc_.Post("/api/hosts/beat",
                  {{"Name", "Den"}, {"Port", 27800}, {"Fingerprint", "fp-den"}, {"Mode", "remote"}},
                  host_token_);
    ASSERT_TRUE(beat && beat->status == 200);
    store_->Update([&](persisted& p) {
      p.token = token;
      p.account_url = Format("http://127.0.0.1:%d/", svc_.port());
      while (p.account_url.back() == '/') p.account_url.pop_back();
    });
    StartApp({}, NewNetDialer(), [&](App& app) {
      app.SetAccountComputers({{host_id_, "Den", "fp-den", "remote", true, Now()}});
    });
  }
  std::shared_ptr<WindowWS> Window(const std::string& query) {
    return testws::Open(io_, port_, "/api/stream?" + query, {{"Cookie", "ov=" + key_}});
  }
  // The host's link, once the service has taken it up.
  std::unique_ptr<acct::WS> Link() {
    int before = svc_.service().hub().LinksServed(host_id_);
    auto l = acct::WS::Dial(svc_.port(), "/api/hosts/link", host_token_);
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return nullptr;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         svc_.service().hub().LinksServed(host_id_) == before &&
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    return std::move(*l);
  }
  // Takes the next call on the link and answers it as the host.
  std::unique_ptr<acct::WS> Answer(acct::WS& link) {
    auto call = link.Read();
    EXPECT_TRUE(call) << call.error().message();
    if (!call) return nullptr;
    std::string id = json::parse(*call, nullptr, false).value("id", "");
    auto a = acct::WS::Dial(svc_.port(), "/api/hosts/answer?id=" + id, host_token_);
    EXPECT_TRUE(a) << a.error().message();
    return a ? std::move(*a) : nullptr;
  }

  acct::Service svc_;
  IO io_;
  std::string host_token_, host_id_;
};

TEST_F(RelayTest, AHostWithoutItsLinkIsNotOnline) {
  auto w = Window("id=acct:" + host_id_);
  ASSERT_TRUE(w);
  EXPECT_EQ(Next(*w), json({{"t", "error"}, {"error", "Den is not online."}}));
}

TEST_F(RelayTest, TheRelayCarriesTheCallAfterTheICEServers) {
  auto link = Link();
  ASSERT_TRUE(link);
  auto w = Window("id=acct:" + host_id_ + "&invite=inv9");
  ASSERT_TRUE(w);
  auto host = Answer(*link);
  ASSERT_TRUE(host);
  json ice = Next(*w);
  EXPECT_EQ(ice["t"], "ice");
  EXPECT_TRUE(ice["servers"].is_array()) << ice.dump();

  const std::string nonce = "00112233445566778899aabbccddeeff";
  ASSERT_TRUE(host->Send(json({{"t", "hello"}, {"nonce", nonce}, {"host_id", host_id_}}).dump()));
  EXPECT_EQ(Next(*w)["t"], "hello");
  ASSERT_THAT(w->Write(R"({"t":"auth","name":"page"})", 5s), IsOk());
  auto got = host->Read();
  ASSERT_TRUE(got) << got.error().message();
  json auth = json::parse(*got);
  EXPECT_EQ(auth["invite"], "inv9");
  EXPECT_EQ(auth["token"], store_->Get().token);
  EXPECT_THAT(host::VerifyDevice(store_->PublicKey(), auth["sig"].get<std::string>(),
                                 host::AuthPayload(host_id_, nonce)),
              IsOk());
}

TEST_F(RelayTest, AnAnswerInTheNameOfAnotherHostGetsNoSignature) {
  auto link = Link();
  ASSERT_TRUE(link);
  auto w = Window("id=acct:" + host_id_);
  ASSERT_TRUE(w);
  auto host = Answer(*link);
  ASSERT_TRUE(host);
  EXPECT_EQ(Next(*w)["t"], "ice");
  ASSERT_TRUE(host->Send(R"({"t":"hello","nonce":"n","host_id":"someone-else"})"));
  EXPECT_EQ(Next(*w)["t"], "hello");
  ASSERT_THAT(w->Write(R"({"t":"auth"})", 5s), IsOk());
  EXPECT_EQ(Next(*w)["error"], std::string(bridge_text::kAnsweredAsOther));
  EXPECT_TRUE(host->ExpectClosed());
}

}  // namespace
}  // namespace orvane::app
