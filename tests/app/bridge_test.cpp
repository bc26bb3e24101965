// The bridge's copying rules: what it records from hello, how it rewrites the window's auth,
// what it drops, and that it signs only for the host it dialled.
#include "app/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app/store.h"
#include "fake_ws.h"
#include "host/verify.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace orvane::app {
namespace {

using testing::FakeWS;

constexpr char kNonce[] = "0123456789abcdef0123456789abcdef";

// A null nonce leaves the key out, which is not the same as sending an empty one.
std::string Hello(const std::string& host_id, const char* nonce = kNonce) {
  nlohmann::json h = {{"t", "hello"}, {"host_id", host_id}, {"codec", "h264"}};
  if (nonce) h["nonce"] = nonce;
  return h.dump();
}

// One bridge between two fake ends, run on its own thread and ended with the fixture.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A real store in a temporary folder gives the tests a real key, so the signatures can be
    // verified and not just compared.
    auto s = OpenStore(tmp_.path());
    ASSERT_THAT(s, IsOk());
    store_ = *s;
  }
  void TearDown() override {
    // Both ends hang up first so that Copy returns. Assigning an empty jthread then joins the old
    // thread, which would wait forever on a bridge still reading.
    window_.Hangup();
    host_.Hangup();
    bridge_ = {};
  }
  // The identity is filled in before the thread starts because Copy uses id_ while it runs.
  // Changing it after Run would race with the bridge.
  void Run(std::string invite = "", std::string token = "", std::string expect = "h1") {
    id_.public_key = store_->PublicKey();
    id_.sign = [s = store_](std::string_view t) { return s->Sign(t); };
    id_.name = "Laptop";
    id_.invite = std::move(invite);
    id_.token = std::move(token);
    id_.expect_host_id = std::move(expect);
    bridge_ = std::jthread([this] { Copy(window_, host_, id_); });
  }
  // The next message the host receives, parsed.
  nlohmann::json ToHost(size_t n) {
    // Messages are counted from 1. If the wait comes back short, the null value returned makes the
    // test fail instead of reading past the end.
    auto w = host_.WaitWritten(n);
    EXPECT_GE(w.size(), n);
    return w.size() >= n ? nlohmann::json::parse(w[n - 1]) : nlohmann::json();
  }

  orvane::testing::TempDir tmp_;
  std::shared_ptr<Store> store_;
  FakeWS window_, host_;
  Identity id_;
  // Declared last, the thread is destroyed first, before the ends and the identity it refers to.
  std::jthread bridge_;
};

TEST_F(BridgeTest, SignsTheWindowsAuthForTheHostsChallengeAndDropsOneBeforeHello) {
  Run();
  window_.Push(R"({"t":"auth","key":"early"})");  // no hello yet: dropped
  window_.Push(R"({"t":"ping"})");  // once it is through, the auth before it was handled
  EXPECT_EQ(ToHost(1)["t"], "ping");
  std::string hello = Hello("h1");
  host_.Push(hello);
  // Waiting here also fixes the order: the bridge must have recorded the nonce before it passes
  // hello on, or the auth pushed next could be dropped like the early one.
  ASSERT_EQ(window_.WaitWritten(1).at(0), hello);  // the same bytes
  window_.Push(R"({"t":"auth","key":"page key","sig":"page sig","name":"page","x":1})");
  auto auth = ToHost(2);
  // Just the ping and this auth: the early one was not held back and sent later.
  EXPECT_EQ(host_.written().size(), 2u);
  EXPECT_EQ(auth["t"], "auth");
  EXPECT_EQ(auth["key"], store_->PublicKey());
  EXPECT_EQ(auth["name"], "Laptop");
  // Key, signature and name are replaced with the bridge's own, while a field it does not know is
  // kept.
  EXPECT_EQ(auth["x"], 1);
  EXPECT_FALSE(auth.contains("invite"));
  EXPECT_FALSE(auth.contains("token"));
  EXPECT_THAT(host::VerifyDevice(store_->PublicKey(), auth["sig"].get<std::string>(),
                                 host::AuthPayload("h1", kNonce)),
              IsOk());
}

TEST_F(BridgeTest, AHelloWithoutNonceClearsItAndTheNextAuthIsDropped) {
  Run();
  host_.Push(Hello("h1"));
  host_.Push(Hello("h1", nullptr));
  // Both hellos must have gone through before the auth is pushed; otherwise it could still be
  // signed with the first nonce.
  window_.WaitWritten(2);
  window_.Push(R"({"t":"auth"})");
  window_.Push(R"({"t":"bye"})");  // something that does go through, to know the auth went by
  EXPECT_EQ(ToHost(1)["t"], "bye");
  EXPECT_EQ(host_.written().size(), 1u);
}

TEST_F(BridgeTest, OtherMessagesPassUnchangedBothWays) {
  Run();
  // Text that is not JSON, an array and a t that is not a string must not trip the bridge when it
  // looks for an auth.
  const std::string to_host[] = {"not json", R"({"t":"answer","sdp":"v=0"})", "[1,2]",
                                 R"({"t":5})"};
  const std::string to_window[] = {R"({"t":"ready"})", "{broken", R"({"t":"offer"})"};
  for (const auto& m : to_host) window_.Push(m);
  for (const auto& m : to_window) host_.Push(m);
  // Order is checked within each direction only, since the two directions run independently.
  EXPECT_THAT(host_.WaitWritten(4), ::testing::ElementsAreArray(to_host));
  EXPECT_THAT(window_.WaitWritten(3), ::testing::ElementsAreArray(to_window));
}

TEST_F(BridgeTest, InviteAndTokenGoOutOnlyWithAnInvite) {
  struct Case {
    std::string invite, token;
    bool want_invite, want_token;
  } cases[] = {
      {"", "", false, false},
      {"", "account-token", false, false},  // a host without an invite has no use for it
      {"inv1", "", true, false},
      {"inv1", "account-token", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.invite + "/" + c.token);
    Identity id{store_->PublicKey(),
                [s = store_](std::string_view t) { return s->Sign(t); },
                "Laptop",
                c.invite,
                c.token,
                "h1"};
    // The page brings an invite and a token of its own. They must be replaced or removed, never
    // passed on: in the first row neither key is left.
    auto out = nlohmann::json::parse(RewriteAuth(
        nlohmann::json{{"t", "auth"}, {"invite", "page"}, {"token", "page"}}, id, "h1", kNonce));
    EXPECT_EQ(out.contains("invite"), c.want_invite);
    EXPECT_EQ(out.contains("token"), c.want_token);
    if (c.want_invite) {
      EXPECT_EQ(out["invite"], c.invite);
    }
    if (c.want_token) {
      EXPECT_EQ(out["token"], c.token);
    }
  }
}

TEST_F(BridgeTest, AHostAnsweringAsAnotherHostGetsNoSignature) {
  Run("", "", "h1");
  host_.Push(Hello("someone-else"));  // a LAN machine passing on another host's challenge
  // The foreign hello still reaches the window. The refusal comes only when a signature is asked
  // for.
  window_.WaitWritten(1);
  window_.Push(R"({"t":"auth"})");
  ASSERT_TRUE(window_.WaitClosed());
  auto w = window_.written();
  // The hello and then the error, which must be written before the window is closed.
  ASSERT_EQ(w.size(), 2u);
  auto err = nlohmann::json::parse(w[1]);
  EXPECT_EQ(err["t"], "error");
  EXPECT_EQ(err["error"], std::string(bridge_text::kAnsweredAsOther));
  EXPECT_TRUE(window_.closed_normally());
  EXPECT_TRUE(host_.WaitClosed());
  // The host gets nothing at all, not even an auth without a signature.
  EXPECT_TRUE(host_.written().empty());
}

TEST_F(BridgeTest, EitherSideEndingEndsBoth) {
  Identity id{store_->PublicKey(),
              [s = store_](std::string_view t) { return s->Sign(t); },
              "Laptop",
              "",
              "",
              "h1"};
  for (bool host_goes : {true, false}) {
    SCOPED_TRACE(host_goes ? "host leaves" : "window leaves");
    // Fresh ends for each round, declared before the thread so that they outlive it.
    FakeWS window, host;
    std::jthread bridge([&] { Copy(window, host, id); });
    (host_goes ? host : window).Hangup();
    EXPECT_TRUE(window.WaitClosed());
    EXPECT_TRUE(host.WaitClosed());
    bridge.join();  // the bridge has returned
  }
}

}  // namespace
}  // namespace orvane::app
