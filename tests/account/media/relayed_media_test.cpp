// A relayed call end to end: two Chromium peers in network namespaces that cannot reach each
// other, each reaching only its own side of the TURN server's namespace, exchange their offer
// and answer through the sign-in service's relay (/api/connect, the host's link and
// /api/hosts/answer) and connect with iceTransportPolicy "relay" using the credentials that
// /api/ice gave: video flows through coturn. With a wrong secret no relay is given at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "account/fixture.h"
#include "e2e/page_browser.h"
#include "support/child.h"
#include "support/coturn.h"
#include "support/free_port.h"
#include "support/netns.h"
#include "support/private_net.h"
#include "support/temp_dir.h"

namespace orvane::testing::acct {
namespace {

using namespace std::chrono_literals;

// coturn always runs with this secret; a service given another one hands out credentials that
// coturn refuses.
constexpr const char* kSecret = "media-test-secret";

// Headless Chromium with one page in a namespace.
struct Page : PageBrowser {
  // The callback passes PageBrowser's command lines through lab.In, which is what places the
  // browser in the namespace ns.
  Page(const TempDir& dir, const NetLab& lab, const std::string& ns)
      : PageBrowser(dir,
                    [&](std::vector<std::string> argv) { return lab.In(ns, std::move(argv)); }) {}
  Result<Json> Eval(const std::string& js) { return Value(js); }
};

// The peer connection of a page, its offer or answer made once every candidate is in.
std::string PeerJS(const Json& servers) {
  // The policy 'relay' keeps direct candidates out, so a call that connects must have used TURN.
  // The servers' JSON is pasted in as a JavaScript literal, and pc and gathered are put on window
  // for the later scripts. gathered also resolves after 30 s, so a page whose relays do not answer
  // still returns its description.
  return "window.pc = new RTCPeerConnection({iceTransportPolicy: 'relay', iceServers: " +
         servers.dump() + R"(});
window.gathered = () => new Promise((resolve) => {
  if (pc.iceGatheringState === 'complete') return resolve();
  pc.addEventListener('icegatheringstatechange', () => {
    if (pc.iceGatheringState === 'complete') resolve();
  });
  setTimeout(resolve, 30000);
});
)";
}

// A canvas capture gives frames only when the canvas changes, so it is repainted every 33 ms. The
// hue moves 12 degrees each time and is back at 0 after 30 paints, about a second. The description
// is read after gathering, so it carries the candidates and none need to be sent separately.
const char* kSenderJS = R"((async () => {
  const c = document.createElement('canvas');
  c.width = 320; c.height = 240;
  const g = c.getContext('2d');
  let n = 0;
  setInterval(() => { g.fillStyle = `hsl(${(n++ * 12) % 360},80%,50%)`; g.fillRect(0, 0, 320, 240); }, 33);
  const s = c.captureStream(30);
  pc.addTrack(s.getVideoTracks()[0], s);
  await pc.setLocalDescription(await pc.createOffer());
  await gathered();
  return pc.localDescription.sdp;
})())";

// Reports may refer to ones that come later, so the first pass indexes them by id and the second
// follows the transport to its selected pair. Until a pair is selected both candidate types are
// empty strings.
const char* kStatsJS = R"((async () => {
  const st = await pc.getStats();
  let frames = 0, pair = null;
  const byId = new Map();
  st.forEach((r) => byId.set(r.id, r));
  st.forEach((r) => {
    if (r.type === 'inbound-rtp' && r.kind === 'video') frames = r.framesDecoded || 0;
    if (r.type === 'transport' && r.selectedCandidatePairId) pair = byId.get(r.selectedCandidatePairId);
  });
  const local = pair && byId.get(pair.localCandidateId);
  const remote = pair && byId.get(pair.remoteCandidateId);
  return {frames, state: pc.connectionState, local: local ? local.candidateType : '',
          remote: remote ? remote.candidateType : ''};
})())";

class RelayedMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RequirePrivateNetwork());
    ASSERT_FALSE(ProgramPath("node").empty()) << "node is needed";
    ASSERT_TRUE(lab_.ok()) << lab_.error();
    turn_ns_ = lab_.Machine("turn", {{"na", "203.0.113.1/25"}, {"nb", "203.0.113.129/25"}});
    a_ns_ = lab_.Machine("a", {{"na", "203.0.113.10/25"}}, "eth0");
    b_ns_ = lab_.Machine("b", {{"nb", "203.0.113.140/25"}}, "eth0");
    ASSERT_FALSE(turn_ns_.empty() || a_ns_.empty() || b_ns_.empty()) << lab_.error();
    port_ = FreePort();
    coturn_ = std::make_unique<Child>(
        lab_.In(turn_ns_, CoturnCommand(dir_, kSecret, port_, {"203.0.113.1", "203.0.113.129"})));
    // Holds the test back until coturn has logged that it is starting up, so that the pages do not
    // ask too early.
    ASSERT_TRUE(coturn_->WaitForOutput("SQLite DB connection success", 30s)) << coturn_->Output();
  }

  // The ICE servers a signed-in viewer gets from a service with this secret.
  Json Servers(const std::string& secret) {
    account::ServiceOptions opt;
    // Both addresses are offered to both pages; each page can reach only the one on its own
    // network.
    opt.ice.turn = {Format("turn:203.0.113.1:%d?transport=udp", port_),
                    Format("turn:203.0.113.129:%d?transport=udp", port_)};
    opt.ice.secret = secret;
    // Runs on the real time because coturn compares the expiry in the user name with its own
    // clock. The service may end with this function: coturn checks credentials with the shared
    // secret and does not ask the service.
    Service s(opt, Now());
    std::string viewer = s.SignIn("viewer", "me@example.org", "laptop", DeviceKey());
    auto a = s.Get("/api/ice", viewer);
    EXPECT_TRUE(a && a->status == 200);
    return a ? a->Parsed()["servers"] : Json();
  }

  TempDir dir_;
  NetLab lab_{{"na", "nb"}};
  std::string turn_ns_, a_ns_, b_ns_;
  int port_ = 0;
  // Declared last, so coturn is stopped before the namespaces and the folder it uses are
  // destroyed.
  std::unique_ptr<Child> coturn_;
};

// Page a plays the viewer and page b the host. Page a both offers and sends the video, so the
// decoded frames are counted on b.
TEST_F(RelayedMedia, VideoFlowsThroughCoturnBetweenNetworksThatCannotMeet) {
  // The signalling goes through the service's relay, as a viewer outside reaches a host.
  account::ServiceOptions opt;
  opt.ice.turn = {Format("turn:203.0.113.1:%d?transport=udp", port_),
                  Format("turn:203.0.113.129:%d?transport=udp", port_)};
  opt.ice.secret = kSecret;
  Service s(opt, Now());
  ASSERT_TRUE(s.ok()) << s.error();
  std::string viewer = s.SignIn("viewer", "me@example.org", "laptop", DeviceKey());
  auto e = s.Post("/api/hosts/enroll", {{"name", "den"}, {"key", HostKey()}}, viewer);
  ASSERT_TRUE(e && e->status == 200);
  // Enrolling is done with the viewer's token but returns a token for the host, which the link and
  // the answering socket use.
  std::string host = e->Parsed().value("token", ""), host_id = e->Parsed().value("ID", "");
  Json servers = s.Get("/api/ice", viewer)->Parsed()["servers"];

  auto link = WS::Dial(s.port(), "/api/hosts/link", host);
  ASSERT_TRUE(link);
  // A finished handshake does not yet mean that the hub serves the link, so the call waits until
  // the hub counts it.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       s.service().hub().LinksServed(host_id) == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(5ms);
  }
  auto caller = WS::Dial(s.port(), "/api/connect?host=" + host_id, viewer);
  ASSERT_TRUE(caller) << caller.error().message();
  // The caller's connection makes a message arrive on the host's link; its id tells the service
  // which call the answering socket belongs to.
  auto call = (*link)->Read();
  ASSERT_TRUE(call);
  auto answerer = WS::Dial(
      s.port(), "/api/hosts/answer?id=" + Json::parse(*call)["id"].get<std::string>(), host);
  ASSERT_TRUE(answerer);

  Page a(dir_, lab_, a_ns_), b(dir_, lab_, b_ns_);
  ASSERT_TRUE(a.Start()) << a.Output();
  ASSERT_TRUE(b.Start()) << b.Output();
  ASSERT_TRUE(a.Eval(PeerJS(servers)));
  ASSERT_TRUE(b.Eval(PeerJS(servers)));
  auto offer = a.Eval(kSenderJS);
  ASSERT_TRUE(offer) << offer.error().message();
  std::string offer_sdp = *offer;
  // Shows that the policy took effect: a relay candidate was obtained and no host address is in
  // the offer.
  EXPECT_NE(offer_sdp.find("typ relay"), std::string::npos) << offer_sdp;
  EXPECT_EQ(offer_sdp.find("typ host"), std::string::npos) << offer_sdp;

  ASSERT_TRUE((*caller)->Send(Json{{"t", "offer"}, {"sdp", offer_sdp}}.dump()));
  auto relayed = (*answerer)->Read();
  ASSERT_TRUE(relayed);
  std::string remote_offer = Json::parse(*relayed)["sdp"];
  // The relay must hand the description on unchanged, line ends included.
  ASSERT_EQ(remote_offer, offer_sdp);
  // Dumping the description as JSON makes it a quoted JavaScript string with its line breaks
  // escaped.
  auto answer =
      b.Eval("(async () => { await pc.setRemoteDescription({type: 'offer', sdp: " +
             Json(remote_offer).dump() +
             "}); await pc.setLocalDescription(await pc.createAnswer()); await gathered();"
             " return pc.localDescription.sdp; })()");
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_TRUE((*answerer)->Send(Json{{"t", "answer"}, {"sdp", *answer}}.dump()));
  auto back = (*caller)->Read();
  ASSERT_TRUE(back);
  // The final then gives Eval a plain true in place of undefined.
  ASSERT_TRUE(a.Eval("pc.setRemoteDescription({type: 'answer', sdp: " +
                     Json(Json::parse(*back)["sdp"]).dump() + "}).then(() => true)"));

  Json stats;
  for (auto until = std::chrono::steady_clock::now() + 60s;;) {
    auto st = b.Eval(kStatsJS);
    ASSERT_TRUE(st) << st.error().message();
    stats = *st;
    // Thirty decoded frames are about one second of the canvas, enough to show a flow and not a
    // single picture.
    if (stats["frames"].get<int>() >= 30) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << stats.dump() << "\n" << coturn_->Output();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(stats["local"], "relay") << stats.dump();
  EXPECT_EQ(stats["remote"], "relay") << stats.dump();
}

// The service signs with a secret coturn does not have, so both allocations should fail. The offer
// is still made, only without candidates: the policy leaves nothing else to list.
TEST_F(RelayedMedia, WrongSecretGivesNoRelay) {
  Json servers = Servers("not-the-secret");
  Page a(dir_, lab_, a_ns_);
  ASSERT_TRUE(a.Start()) << a.Output();
  ASSERT_TRUE(a.Eval(PeerJS(servers)));
  auto offer = a.Eval(kSenderJS);
  ASSERT_TRUE(offer) << offer.error().message();
  std::string sdp = *offer;
  EXPECT_EQ(sdp.find("a=candidate"), std::string::npos) << sdp;
  // coturn heard the allocation and turned its credentials down.
  EXPECT_NE(coturn_->Output().find("check_stun_auth"), std::string::npos) << coturn_->Output();
}

}  // namespace
}  // namespace orvane::testing::acct
