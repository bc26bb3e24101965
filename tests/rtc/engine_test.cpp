#include "rtc/engine.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "rtc/strand.h"
#include "support/child.h"
#include "support/matchers.h"
#include "support/webrtcbin_viewer.h"

namespace orvane::rtc {
namespace {

using namespace std::chrono_literals;

const Capability kH264{"video/H264",
                       90000,
                       0,
                       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e032",
                       {}};

// One m= section of an offer: its first line and its attribute lines.
struct Section {
  std::string m;
  std::vector<std::string> attrs;
  std::vector<std::string> with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& a : attrs)
      if (a.starts_with(prefix)) out.push_back(a.substr(prefix.size()));
    return out;
  }
};

std::vector<Section> Sections(const std::string& sdp) {
  std::vector<Section> out;
  std::istringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      out.push_back({line, {}});
    } else if (!out.empty()) {
      out.back().attrs.push_back(line);
    }
  }
  return out;
}

struct Candidate {
  std::string transport, address, type;
  int port = 0;
};

std::vector<Candidate> Candidates(const std::string& sdp) {
  std::vector<Candidate> out;
  for (const auto& s : Sections(sdp)) {
    for (const auto& c : s.with("a=candidate:")) {
      std::istringstream in(c);
      std::string foundation, component, priority, typ;
      Candidate cand;
      in >> foundation >> component >> cand.transport >> priority >> cand.address >> cand.port >>
          typ >> cand.type;
      out.push_back(cand);
    }
  }
  return out;
}

std::vector<std::shared_ptr<SharedTrack>> Tracks(const Capability& video, int monitors) {
  std::vector<std::shared_ptr<SharedTrack>> out;
  for (int i = 0; i < monitors; ++i) {
    std::string id = "mon-" + std::to_string(i);
    out.push_back(*SharedTrack::Create(id, id, video));
  }
  out.push_back(*SharedTrack::Create("audio", "audio", OpusCapability()));
  return out;
}

// Makes a peer connection of the engine with the tracks and one channel, and its offer.
Result<std::string> Offer(Engine& engine, const std::vector<std::shared_ptr<SharedTrack>>& tracks,
                          std::shared_ptr<PeerConnection>* keep = nullptr) {
  auto pc = ORV_TRY(engine.NewPeerConnection());
  for (const auto& t : tracks) ORV_TRY(pc->AddTrack(t));
  ORV_TRY(pc->CreateDataChannel("ctl", {}));
  auto sdp = ORV_TRY(pc->CreateOffer(3s));
  if (keep) *keep = pc;
  return sdp;
}

// The port ranges here lie below the kernel's ephemeral ports (32768 on), so that no socket the
// test process opens on port 0 can land in one of them.
TEST(Engine, OfferCarriesOneVideoCodecOpusAndEveryTrack) {
  auto engine = Engine::Create({kH264, false, {21100, 21149}});
  ASSERT_THAT(engine, IsOk());
  auto offer = Offer(**engine, Tracks(kH264, 3));
  ASSERT_THAT(offer, IsOk());
  auto sections = Sections(*offer);
  ASSERT_EQ(sections.size(), 5u) << *offer;

  const char* names[] = {"mon-0", "mon-1", "mon-2", "audio"};
  for (int i = 0; i < 4; ++i) {
    const Section& s = sections[i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(s.with("a=msid:"), std::vector<std::string>{std::string(names[i]) + " " + names[i]});
    EXPECT_EQ(s.with("a=sendonly").size(), 1u);
    EXPECT_EQ(
        s.with(
             "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01")
            .size(),
        1u);
    if (i < 3) {
      // The one video codec, and the retransmission format webrtcbin adds for NACK.
      EXPECT_TRUE(s.m.ends_with(" 96 97")) << s.m;
      EXPECT_EQ(s.with("a=rtpmap:"), (std::vector<std::string>{"96 H264/90000", "97 rtx/90000"}));
      EXPECT_EQ(s.with("a=fmtp:"),
                (std::vector<std::string>{
                    "96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e032",
                    "97 apt=96"}));
      EXPECT_EQ(s.with("a=rtcp-fb:"), (std::vector<std::string>{"96 nack", "96 nack pli",
                                                                "96 ccm fir", "96 transport-cc"}));
    } else {
      EXPECT_TRUE(s.m.starts_with("m=audio ") && s.m.ends_with(" 111")) << s.m;
      EXPECT_EQ(s.with("a=rtpmap:"), std::vector<std::string>{"111 OPUS/48000/2"});
      EXPECT_EQ(s.with("a=fmtp:"),
                std::vector<std::string>{"111 minptime=10;useinbandfec=1;stereo=1"});
      EXPECT_EQ(s.with("a=rtcp-fb:"), std::vector<std::string>{"111 transport-cc"});
    }
  }
  EXPECT_TRUE(sections[4].m.starts_with("m=application ")) << sections[4].m;
}

TEST(Engine, OfferDescribesTheVideoCodecItWasMadeWith) {
  const Capability caps[] = {
      {"video/AV1", 90000, 0, "level-idx=5;profile=0;tier=0", {}},
      {"video/H265", 90000, 0, "level-id=93;profile-id=1;tier-flag=0;tx-mode=SRST", {}},
      {"video/H264",
       90000,
       0,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032",
       {}},
  };
  for (const auto& cap : caps) {
    SCOPED_TRACE(cap.mime);
    auto engine = Engine::Create({cap, false, {21150, 21199}});
    ASSERT_TRUE(engine);
    auto offer = Offer(**engine, Tracks(cap, 1));
    ASSERT_THAT(offer, IsOk());
    auto sections = Sections(*offer);
    ASSERT_FALSE(sections.empty());
    const Section& video = sections[0];
    std::string name = cap.mime.substr(6);
    EXPECT_EQ(video.with("a=rtpmap:96 "), std::vector<std::string>{name + "/90000"});
    EXPECT_EQ(video.with("a=fmtp:96 "), std::vector<std::string>{cap.fmtp});
  }
}

// Every packet to every viewer is encrypted by libsrtp2. Built on NSS (as Debian ships it), it
// sets up a new cipher context for each packet, several times the cost of the OpenSSL build
// that scripts/setup installs; a machine that fell back to the NSS one fails here rather than
// quietly paying that for every viewer.
TEST(Engine, SrtpLibraryIsTheOpenSSLBuild) {
  gst_init(nullptr, nullptr);
  GstElement* enc = gst_element_factory_make("srtpenc", nullptr);
  ASSERT_NE(enc, nullptr) << "GStreamer's srtp plugin";
  void* srtp = dlopen("libsrtp2.so.1", RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_NE(srtp, nullptr) << "the srtp plugin loaded libsrtp2";
  void* nss = dlopen("libnss3.so", RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_EQ(nss, nullptr) << "libsrtp2 brought NSS: run scripts/setup";
  for (void* h : {srtp, nss}) {
    if (h) dlclose(h);
  }
  gst_object_unref(enc);
}

TEST(Engine, RefusesAPortRangeThatEndsBeforeItStarts) {
  auto bad = Engine::Create({kH264, false, {40000, 39999}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid port range 40000-39999: end below start");
  EXPECT_TRUE(Engine::Create({kH264, true, {40000, 40000}})) << "one port is a range";
}

TEST(Engine, TracksOfAnotherCodecAreRefused) {
  auto engine = Engine::Create({kH264, false, {21200, 21249}});
  ASSERT_TRUE(engine);
  auto pc = (*engine)->NewPeerConnection();
  ASSERT_TRUE(pc);
  auto av1 = SharedTrack::Create("mon-0", "mon-0", {"video/AV1", 90000, 0, "", {}});
  ASSERT_TRUE(av1);
  EXPECT_FALSE((*pc)->AddTrack(*av1));
}

// The address filters decide on what the machine has; the test gives itself a network of its
// own (an unprivileged user and network namespace) whose loopback interface also carries a
// private, a public and a link-local address, and runs there.
TEST(Engine, CandidatesOnlyFromAllowedAddressesAndPorts) {
  if (!std::getenv("ORVANE_RTC_NETNS")) {
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    testing::Child child(
        {"/usr/bin/unshare", "-rn", "/bin/sh", "-c",
         "PATH=/usr/sbin:/sbin:$PATH; set -e; ip link set lo up; "
         "ip addr add 10.99.0.1/32 dev lo; ip addr add 198.51.100.7/32 dev lo; "
         "ip addr add 169.254.7.7/32 dev lo; "
         "exec \"$0\" --gtest_filter=Engine.CandidatesOnlyFromAllowedAddressesAndPorts",
         self},
        {"ORVANE_RTC_NETNS=1"});
    int status = child.Wait(120s);
    std::string out = child.Output();
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  struct Case {
    bool remote;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {false, {"127.0.0.1", "10.99.0.1"}},
      {true, {"10.99.0.1", "198.51.100.7", "169.254.7.7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote ? "relay engine" : "local engine");
    auto engine = Engine::Create({kH264, c.remote, {21300, 21309}});
    ASSERT_TRUE(engine);
    // Two sessions at once: each takes its own port of the range.
    std::shared_ptr<PeerConnection> first;
    auto one = Offer(**engine, Tracks(kH264, 1), &first);
    auto two = Offer(**engine, Tracks(kH264, 1));
    ASSERT_TRUE(one && two);
    for (const std::string* offer : {&*one, &*two}) {
      std::set<std::string> got;
      for (const auto& cand : Candidates(*offer)) {
        EXPECT_EQ(cand.transport, "UDP");
        EXPECT_EQ(cand.type, "host");
        EXPECT_GE(cand.port, 21300);
        EXPECT_LE(cand.port, 21309);
        got.insert(cand.address);
      }
      EXPECT_EQ(got, c.want) << *offer;
    }
  }
}

// A session that gets no port of the range fails at once with a clear error, instead of an
// offer without candidates that no viewer can answer; a port given back serves the next one.
TEST(PeerConnection, NoFreePortFailsTheOfferAndAClosedOneGivesItBack) {
  constexpr int kPort = 21401;
  struct Case {
    const char* name;
    bool by_session;  // else a socket of this test holds the port
  };
  for (const Case& c : {Case{"held by another session", true}, Case{"bound by a program", false}}) {
    SCOPED_TRACE(c.name);
    auto engine = Engine::Create({kH264, false, {kPort, kPort}});
    ASSERT_TRUE(engine);
    std::shared_ptr<PeerConnection> holder;
    int sock = -1;
    if (c.by_session) {
      auto first = Offer(**engine, Tracks(kH264, 1), &holder);
      ASSERT_THAT(first, IsOk());
      auto cands = Candidates(*first);
      ASSERT_EQ(cands.size(), 1u) << *first;
      EXPECT_EQ(cands[0].port, kPort);
    } else {
      sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(kPort);
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    auto refused = Offer(**engine, Tracks(kH264, 1));
    ASSERT_FALSE(refused) << *refused;
    EXPECT_EQ(refused.error().message(), "no free UDP port for this session");

    if (holder) holder->Close();
    holder.reset();
    if (sock >= 0) ::close(sock);
    // The port comes back once the closed connection's ICE agent is gone.
    Result<std::string> again = Fail("not tried");
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!again && std::chrono::steady_clock::now() < until) {
      again = Offer(**engine, Tracks(kH264, 1));
      if (!again) std::this_thread::sleep_for(20ms);
    }
    ASSERT_THAT(again, IsOk());
    ASSERT_EQ(Candidates(*again).size(), 1u);
    EXPECT_EQ(Candidates(*again)[0].port, kPort);
  }
}

TEST(PeerConnection, BadAnswersAreRefused) {
  auto engine = Engine::Create({kH264, false, {21250, 21299}});
  ASSERT_TRUE(engine);
  std::shared_ptr<PeerConnection> pc;
  auto offer = Offer(**engine, Tracks(kH264, 1), &pc);
  ASSERT_TRUE(offer);
  const std::string one_media =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=recvonly\r\n"
      "a=rtpmap:96 H264/90000\r\na=mid:video0\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"not a description", "hello"},
      {"no media", "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"},
      {"fewer sections than offered", one_media},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    auto r = pc->SetAnswer(answer);
    EXPECT_FALSE(r);
  }
}

TEST(PeerConnection, ChannelsSendOnlyWhenOpenAndCloseIsFinal) {
  auto engine = Engine::Create({kH264, false, {21250, 21299}});
  ASSERT_TRUE(engine);
  auto pc = (*engine)->NewPeerConnection();
  ASSERT_TRUE(pc);
  auto ch = (*pc)->CreateDataChannel("mouse", {false, 0});
  ASSERT_TRUE(ch);
  EXPECT_EQ((*ch)->label(), "mouse");
  EXPECT_FALSE((*ch)->options().ordered);
  EXPECT_FALSE((*ch)->Send("x")) << "not open before a connection";
  (*pc)->Close();
  (*pc)->Close();
  EXPECT_EQ((*pc)->state(), PeerState::kClosed);
  EXPECT_FALSE((*pc)->CreateOffer(1s));
  EXPECT_FALSE((*pc)->AddTrack(Tracks(kH264, 1)[0]));
}

// Closing a connection returns whatever the session got to: the offer out and never answered,
// the answer just set (DTLS, SCTP and the channels still coming up), or the viewer connected
// and then gone without a word. Many sessions end at once, each on its own thread, so that the
// close meets webrtcbin's threads halfway through each step; a close that never returns is
// reported, with every thread's stack, by the test programs' stall watch.
TEST(PeerConnection, CloseReturnsAtEveryStepOfTheSession) {
  enum class Step { kOffered, kAnswered, kOpened, kVanished };
  struct Case {
    const char* name;
    Step step;
  };
  constexpr int kSessions = 6, kRounds = 4;
  auto engine = Engine::Create({kH264, false, {21500, 21599}});
  ASSERT_TRUE(engine);
  auto tracks = Tracks(kH264, 2);
  for (const Case& c :
       {Case{"offer never answered", Step::kOffered}, Case{"answer just set", Step::kAnswered},
        Case{"channels open", Step::kOpened}, Case{"viewer vanished", Step::kVanished}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> opened{0};
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::string> errors(kSessions);
      {
        std::vector<std::jthread> sessions;
        for (int i = 0; i < kSessions; ++i) {
          sessions.emplace_back([&, i] {
            std::string& error = errors[i];
            auto pc = (*engine)->NewPeerConnection();
            if (!pc) {
              error = pc.error().message();
              return;
            }
            for (const auto& t : tracks) (void)(*pc)->AddTrack(t);
            for (const char* label : {"ctl", "mouse", "keys"})
              (void)(*pc)->CreateDataChannel(label, {});
            auto offer = (*pc)->CreateOffer(3s);
            if (!offer) {
              error = "offer: " + offer.error().message();
              (*pc)->Close();
              return;
            }
            int base = 21600 + 10 * i;
            testing::WebrtcbinViewer viewer(base, base + 9);
            if (c.step != Step::kOffered) {
              std::string answer = viewer.Answer(*offer);
              if (answer.empty())
                error = "viewer: " + viewer.error();
              else if (auto r = (*pc)->SetAnswer(answer); !r)
                error = r.error().message();
              // webrtcbin now and then never opens the channels of a session on a loaded
              // machine; that session is closed all the same, at the step it got to.
              if (c.step != Step::kAnswered && error.empty() && viewer.WaitOpen(3, 30s)) {
                ++opened;
              }
              if (c.step == Step::kVanished) {
                viewer.Silence();
                viewer.Close();
              }
            }
            (*pc)->Close();
            if ((*pc)->state() != PeerState::kClosed) error += " not closed";
          });
        }
      }
      for (int i = 0; i < kSessions; ++i) EXPECT_EQ(errors[i], "") << "session " << i;
    }
    if (c.step == Step::kOpened || c.step == Step::kVanished) {
      EXPECT_GT(opened.load(), 0) << "no session got its channels open";
    }
  }
}

TEST(Strand, RunsInOrderAndNothingAfterClose) {
  Pool pool(3);
  auto a = pool.NewStrand();
  auto b = pool.NewStrand();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order_a, order_b;
  std::atomic<int> running{0}, overlap{0};
  for (int i = 0; i < 200; ++i) {
    a->Post([&, i] {
      if (running++ > 0) ++overlap;
      std::lock_guard lock(mu);
      order_a.push_back(i);
      --running;
      cv.notify_all();
    });
    b->Post([&, i] {
      std::lock_guard lock(mu);
      order_b.push_back(i);
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        cv.wait_for(lock, 30s, [&] { return order_a.size() == 200 && order_b.size() == 200; }));
  }
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(order_a[i], i);
    EXPECT_EQ(order_b[i], i);
  }
  EXPECT_EQ(overlap.load(), 0) << "one task of a strand at a time";

  // Close from inside a task returns at once; later posts are dropped.
  std::promise<void> closed;
  a->Post([&] {
    a->Close();
    closed.set_value();
  });
  ASSERT_EQ(closed.get_future().wait_for(30s), std::future_status::ready);
  bool ran = false;
  a->Post([&] { ran = true; });
  b->Close();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace orvane::rtc
