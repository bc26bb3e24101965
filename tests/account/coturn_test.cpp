// coturn as the service hands it out: started with the repository's configuration
// (scripts/coturn.conf) on addresses of its own in the test's namespace, asked with the
// credentials that /api/ice gave.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/fixture.h"
#include "account/ice.h"
#include "account/turn_client.h"
#include "support/child.h"
#include "support/coturn.h"
#include "support/free_port.h"
#include "support/private_net.h"
#include "support/temp_dir.h"

namespace orvane::testing::acct {
namespace {

using namespace std::chrono_literals;

constexpr int kAllocated = 0x0103, kPermitted = 0x0108;

bool RunTool(const std::vector<std::string>& argv) {
  Child c(argv);
  return c.Wait(20s) == 0;
}

// One coturn for every test of this program: its start is the slow part.
class Coturn : public ::testing::Test {
 public:
  static constexpr const char* kSecret = "test-shared-secret";
  static void SetUpTestSuite() {
    if (!InPrivateNetwork()) return;
    // An interface with documentation addresses: TURN over loopback would say nothing
    // about the loopback rules.
    // (A veth pair whose ends both stay here: this kernel may have no dummy interfaces.)
    const std::string ip = "/sbin/ip";
    if (!RunTool({ip, "link", "add", "orvturn0", "type", "veth", "peer", "name", "orvturn1"}) ||
        !RunTool({ip, "addr", "add", "198.51.100.1/24", "dev", "orvturn0"}) ||
        !RunTool({ip, "-6", "addr", "add", "2001:db8::1/64", "dev", "orvturn0", "nodad"}) ||
        !RunTool({ip, "link", "set", "orvturn1", "up"}) ||
        !RunTool({ip, "link", "set", "orvturn0", "up"})) {
      return;
    }
    dir_ = new TempDir;
    port_ = FreePort();
    server_ = new Child(CoturnCommand(*dir_, kSecret, port_, {"198.51.100.1", "2001:db8::1"}));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    server_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(RequirePrivateNetwork());
    ASSERT_TRUE(server_) << "could not set up coturn's addresses";
  }

  // The TURN entry of /api/ice from a service with this secret.
  Json IceEntry(const std::string& secret) {
    account::ServiceOptions opt;
    opt.ice.turn = {"turn:198.51.100.1:" + std::to_string(port_) + "?transport=udp"};
    opt.ice.secret = secret;
    Service s(opt, Now());  // coturn checks the expiry against its own clock
    EXPECT_TRUE(s.ok()) << s.error();
    std::string viewer = s.SignIn("viewer", "me@example.org", "laptop", DeviceKey());
    auto a = s.Get("/api/ice", viewer);
    EXPECT_TRUE(a && a->status == 200);
    return a ? a->Parsed()["servers"][0] : Json();
  }

  // Allocates, waiting for coturn to come up the first time.
  static turn::Reply Allocate(const std::string& server, const std::string& user,
                              const std::string& pass, bool six = false) {
    for (auto until = std::chrono::steady_clock::now() + 30s;;) {
      turn::Client c(server, port_);
      auto r = c.Allocate(user, pass, six);
      if (r.type != 0 || std::chrono::steady_clock::now() > until) return r;
    }
  }

  static inline TempDir* dir_ = nullptr;
  static inline Child* server_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(Coturn, AcceptsTheServicesCredentialsAndNoOthers) {
  Json entry = IceEntry(kSecret);
  std::string user = entry["username"], pass = entry["credential"];
  EXPECT_EQ(entry["urls"][0], "turn:198.51.100.1:" + std::to_string(port_) + "?transport=udp");
  auto ok = Allocate("198.51.100.1", user, pass);
  EXPECT_EQ(ok.type, kAllocated) << "error " << ok.error << "\n" << server_->Output();

  Json wrong = IceEntry("another-secret");
  auto refused = Allocate("198.51.100.1", wrong["username"], wrong["credential"]);
  EXPECT_EQ(refused.error, 401);
  // An expired user name is refused although its credential is right.
  std::string old = "1000000000:1";
  auto expired = Allocate("198.51.100.1", old, account::TURNCredential(kSecret, old));
  EXPECT_EQ(expired.error, 401);
}

TEST_F(Coturn, RelaysToCallPeersButNeverIntoItsOwnMachine) {
  Json entry = IceEntry(kSecret);
  std::string user = entry["username"], pass = entry["credential"];
  struct Case {
    const char* peer;
    bool six;  // on an IPv6 allocation
    bool allowed;
  };
  const Case cases[] = {
      {"198.51.100.2", false, true},
      {"127.0.0.1", false, false},
      {"127.1.2.3", false, false},
      {"0.0.0.0", false, false},
      {"169.254.169.254", false, false},
      {"2001:db8::2", true, true},
      {"::1", true, false},
      {"::ffff:127.0.0.1", true, false},
      {"::ffff:169.254.169.254", true, false},
      {"::", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    turn::Client client(c.six ? "2001:db8::1" : "198.51.100.1", port_);
    auto a = client.Allocate(user, pass, c.six);
    ASSERT_EQ(a.type, kAllocated) << "error " << a.error;
    auto p = client.Permit(c.peer);
    if (c.allowed) {
      EXPECT_EQ(p.type, kPermitted) << "error " << p.error;
    } else {
      EXPECT_NE(p.type, kPermitted);
      EXPECT_EQ(p.error, 403);
    }
  }
}

}  // namespace
}  // namespace orvane::testing::acct
