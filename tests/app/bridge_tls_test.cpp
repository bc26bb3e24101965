// The bridge with its real dialler against a TLS WebSocket server of the test with a certificate
// of its own: the pin accepts exactly that certificate, a hello naming another host gets no
// signature, and a server that never finishes its handshake is given up after 8 seconds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/bridge.h"
#include "app/net_dialer.h"
#include "app_fixture.h"
#include "host/identity.h"
#include "host/server.h"
#include "host/verify.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "window_ws.h"

namespace orvane::app {
namespace {

using namespace orvane::net;
using nlohmann::json;
using testws::IO;
using testws::Next;
using testws::WindowWS;
using namespace std::chrono_literals;

// A host stand-in on 127.0.0.1: TLS with its own certificate, /ws sends hello with the host id
// it is told to claim and records the messages it receives.
class TLSHost {
 public:
  explicit TLSHost(const std::string& dir, std::string claim) : claim_(std::move(claim)) {
    std::filesystem::create_directories(dir);
    auto tls = host::LoadTLS(dir);
    EXPECT_THAT(tls, IsOk());
    tls_ = *tls;
    host::ServeOptions opt;
    opt.handler = [this](host::Request& r) {
      host::Response res;
      auto ws = r.upgrade ? r.upgrade(host::Headers{}) : Fail("no upgrade");
      if (!ws) return host::TextError(400, "websocket only");
      res.upgraded = true;
      json hello = {{"t", "hello"},
                    {"nonce", "abcdef0123456789abcdef0123456789"},
                    {"host_id", claim_},
                    {"codec", "h264"}};
      if (!(*ws)->Write(hello.dump(), 5s)) return res;
      for (;;) {
        auto m = (*ws)->Read(r.ctx);
        if (!m) break;
        std::lock_guard lock(mu_);
        got_.push_back(*m);
      }
      return res;
    };
    opt.listening = [this](int port) {
      std::lock_guard lock(mu_);
      port_ = port;
    };
    thread_ = std::jthread([this, opt] { (void)host::ServeHTTPS(ctx_, tls_, opt); });
    for (int i = 0; i < 2000 && port() == 0; ++i) std::this_thread::sleep_for(5ms);
  }
  ~TLSHost() {
    ctx_.Cancel();
    thread_ = {};
  }
  int port() {
    std::lock_guard lock(mu_);
    return port_;
  }
  const std::string& fingerprint() const { return tls_.fingerprint; }
  std::vector<std::string> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::string claim_;
  host::TLSIdentity tls_;
  Context ctx_;
  std::mutex mu_;
  int port_ = 0;
  std::vector<std::string> got_;
  std::jthread thread_;
};

class BridgeTLSTest : public testing::AppFixture {
 protected:
  void SetUp() override { StartApp({}, NewNetDialer()); }
  void Sighting(const std::string& id, int port, const std::string& fp) {
    json a = {{"ID", id}, {"Name", "Den"}, {"Port", port}, {"Fingerprint", fp}};
    ASSERT_TRUE(app_->lan().handle(a.dump(), IP::V4(127, 0, 0, 1)));
  }
  std::shared_ptr<WindowWS> Window(const std::string& id) {
    return testws::Open(io_, port_, "/api/stream?id=" + id, {{"Cookie", "ov=" + key_}});
  }

  IO io_;
};

TEST_F(BridgeTLSTest, ThePinnedCertificateIsAcceptedAndSigned) {
  TLSHost host(tmp_ / "h1", "h1");
  // Written with capitals and white space around it, the pin is still the same fingerprint.
  std::string upper = host.fingerprint();
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  Sighting("h1", host.port(), "  " + upper + "\n");
  auto w = Window("h1");
  ASSERT_TRUE(w);
  EXPECT_EQ(Next(*w)["t"], "hello");
  ASSERT_THAT(w->Write(R"({"t":"auth","key":"mine"})", 5s), IsOk());
  for (int i = 0; i < 2000 && host.got().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(host.got().size(), 1u);
  json auth = json::parse(host.got()[0]);
  EXPECT_EQ(auth["key"], store_->PublicKey());
  EXPECT_THAT(host::VerifyDevice(store_->PublicKey(), auth["sig"].get<std::string>(),
                                 host::AuthPayload("h1", "abcdef0123456789abcdef0123456789")),
              IsOk());
}

TEST_F(BridgeTLSTest, RefusesAnotherCertificateAndAHostAnsweringForAnother) {
  TLSHost honest(tmp_ / "honest", "h1");
  TLSHost other(tmp_ / "other", "h2");
  // The sighting of h2 carries h1's fingerprint: h2's certificate does not hash to it.
  Sighting("h2", other.port(), honest.fingerprint());
  auto w = Window("h2");
  ASSERT_TRUE(w);
  json e = Next(*w);
  EXPECT_EQ(e["error"], std::string(bridge_text::kMismatch));

  // A machine with its own certificate that passes on the challenge of the host "victim".
  TLSHost forwarder(tmp_ / "fwd", "victim");
  Sighting("fwd", forwarder.port(), forwarder.fingerprint());
  w = Window("fwd");
  ASSERT_TRUE(w);
  EXPECT_EQ(Next(*w)["host_id"], "victim");
  ASSERT_THAT(w->Write(R"({"t":"auth"})", 5s), IsOk());
  EXPECT_EQ(Next(*w)["error"], std::string(bridge_text::kAnsweredAsOther));
  EXPECT_TRUE(forwarder.got().empty());
}

TEST_F(BridgeTLSTest, AHostThatNeverAnswersIsGivenUpAfterEightSeconds) {
  // Accepts connections and says nothing: the TLS handshake never ends.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  Sighting("mute", ntohs(sa.sin_port), "ab");
  auto before = std::chrono::steady_clock::now();
  auto w = Window("mute");
  ASSERT_TRUE(w);
  json e = Next(*w);
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_THAT(e["error"].get<std::string>(), ::testing::StartsWith("Could not reach Den: "));
  EXPECT_GE(took, 7500ms);
  EXPECT_LT(took, 20s);
  ::close(fd);
}

}  // namespace
}  // namespace orvane::app
