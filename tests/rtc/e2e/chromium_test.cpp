/*
 * Runs the host's WebRTC engine against a real Chromium, driven by a node script. Offer and answer
 * pass through files in a temporary directory, and the script prints what the browser saw as one
 * RESULT line of JSON, which is compared with the tracks and channels set up here. The host's own
 * feedback and send counters are checked while the viewer is still connected. A file named leave
 * then tells the viewer to go, and the host has to notice the end by itself.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "capture/test_source.h"
#include "host/stream.h"
#include "rtc/engine.h"
#include "support/child.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace orvane::rtc {
namespace {

using namespace std::chrono_literals;

// Tries each PATH entry in turn and returns the first executable match, or an empty string. For
// /usr/bin:/bin, 13 characters long, the entries start at 0 and 9; after the last one the position
// is 14, past the end, and the loop stops.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string all = path ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= all.size()) {
    size_t end = all.find(':', at);
    if (end == std::string::npos) end = all.size();
    std::string candidate = all.substr(at, end - at) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

// The states a peer connection reported, for waiting on one.
class States {
 public:
  // Notifies while holding the lock, so a waiter sees the new state as soon as it gets the mutex.
  void Add(PeerState s) {
    std::lock_guard lock(mu_);
    seen_.push_back(s);
    cv_.notify_all();
  }
  // Searches the whole history, not just the latest state, so a state that came and went before
  // the call still counts. Returns false when the limit passes first.
  bool WaitFor(std::initializer_list<PeerState> any, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (auto s : seen_)
        for (auto a : any)
          if (s == a) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PeerState> seen_;
};

// How the viewer leaves at the end: both must end the connection on the host.
class ChromiumViewer : public ::testing::TestWithParam<const char*> {};

TEST_P(ChromiumViewer, DecodesSharedTracksUsesChannelsAndSendsFeedback) {
  std::string node = FindProgram("node");
  ASSERT_FALSE(node.empty()) << "node is needed";
  ASSERT_FALSE(FindProgram("ffmpeg").empty()) << "ffmpeg is needed";
  ASSERT_EQ(::access("/usr/bin/chromium", X_OK), 0) << "chromium is needed";
  std::string script = std::string(ORVANE_SOURCE_DIR) + "/tests/e2e/rtc_viewer.mjs";
  ASSERT_TRUE(std::filesystem::exists(std::string(ORVANE_SOURCE_DIR) +
                                      "/tests/e2e/node_modules/playwright-core"))
      << "run scripts/setup (playwright-core)";

  testing::TempDir dir;
  // The stream callbacks hold this source by reference, so it is declared before the streams and
  // outlives them.
  capture::TestSource source({640, 360, 30, 1500});
  Capability h264{"video/H264",
                  90000,
                  0,
                  "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e032",
                  {}};
  auto engine = Engine::Create({h264, false, {22210, 22259}});
  ASSERT_THAT(engine, IsOk());

  std::vector<std::shared_ptr<host::stream>> streams;
  // Positions in streams matter later: 0 to 2 are the monitors and 3 is the sound. The callback
  // copies mon, which ends with each turn of the loop.
  for (int i = 0; i < 3; ++i) {
    proto::Monitor mon;
    mon.ID = i;
    auto s = host::newStream(
        "mon-" + std::to_string(i),
        [&source, mon](proto::PacketSink sink) { return source.StartVideo(mon, std::move(sink)); },
        (*engine)->video());
    ASSERT_TRUE(s);
    streams.push_back(*s);
  }
  auto audio = host::newStream(
      "audio", [&source](proto::PacketSink sink) { return source.StartAudio(std::move(sink)); },
      OpusCapability());
  ASSERT_TRUE(audio);
  streams.push_back(*audio);

  auto made = (*engine)->NewPeerConnection();
  ASSERT_THAT(made, IsOk());
  std::shared_ptr<PeerConnection> pc = *made;
  // Tracks are added in the order of streams, because the feedback handler uses the sender number
  // as an index into it and the track ids are expected in the same order.
  for (auto& s : streams) ASSERT_TRUE(pc->AddTrack(s->track()));

  struct Spec {
    const char* label;
    ChannelOptions opts;
  };
  // An unset max_retransmits means reliable delivery, and the browser shows it as null; 0 means
  // that a lost message is not sent again.
  const Spec specs[] = {
      {"ctl", {true, {}}}, {"input", {true, {}}}, {"mouse", {false, 0}}, {"pad", {false, 0}}};
  std::shared_ptr<DataChannel> ctl;
  for (const auto& spec : specs) {
    auto ch = pc->CreateDataChannel(spec.label, spec.opts);
    ASSERT_THAT(ch, IsOk());
    if (std::string(spec.label) == "ctl") ctl = *ch;
  }
  // The handler is stored in the channel itself, so a shared pointer in it would form a cycle and
  // keep the channel alive.
  std::weak_ptr<DataChannel> weak_ctl = ctl;
  ctl->OnMessage([weak_ctl](std::string text, bool) {
    if (auto c = weak_ctl.lock()) {
      EXPECT_TRUE(c->Send("echo: " + text));
    }
  });
  std::atomic<int> key_requests{0};
  // Passes a viewer's feedback on to the stream behind that sender as a request for a key frame.
  pc->OnFeedback([&](int sender, Feedback) {
    ++key_requests;
    streams[size_t(sender)]->KeyFrame();
  });
  States states;
  pc->OnStateChange([&](PeerState s) { states.Add(s); });

  auto offer = pc->CreateOffer(3s);
  ASSERT_THAT(offer, IsOk());
  testing::WriteFile(dir / "offer.sdp", *offer);

  testing::Child viewer({node, script, dir / "offer.sdp", dir / "answer.sdp", GetParam()});
  // Waits up to 90 s for the answer. Wait(0ms) gives -1 while the process still runs, so a viewer
  // that ends early fails the test at once with its output.
  for (int i = 0; i < 900 && !std::filesystem::exists(dir / "answer.sdp"); ++i) {
    ASSERT_EQ(viewer.Wait(0ms), -1) << "viewer ended early:\n" << viewer.Output();
    std::this_thread::sleep_for(100ms);
  }
  std::string answer = testing::ReadFile(dir / "answer.sdp");
  ASSERT_FALSE(answer.empty()) << viewer.Output();
  ASSERT_TRUE(pc->SetAnswer(answer));
  // The viewer watches monitor 0 and the sound; the other monitors stay idle.
  streams[0]->Sub(+1);
  streams[3]->Sub(+1);

  ASSERT_TRUE(states.WaitFor({PeerState::kConnected}, 60s)) << viewer.Output();
  ASSERT_TRUE(viewer.WaitForOutput("RESULT ", 120000ms)) << viewer.Output();
  std::string out = viewer.Output();
  // 7 is the length of the marker with its space. If the line end has not arrived yet, find gives
  // npos and substr simply takes the rest.
  size_t at = out.find("RESULT ") + 7;
  auto result = json::Parse(out.substr(at, out.find('\n', at) - at));
  ASSERT_TRUE(result) << out;
  const Json& r = *result;

  std::vector<std::string> ids;
  for (const auto& t : r["tracks"]) {
    ASSERT_EQ(t["streams"].size(), 1u);
    ids.push_back(t["streams"][0].get<std::string>());
    EXPECT_EQ(t["kind"], ids.back() == "audio" ? "audio" : "video");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"mon-0", "mon-1", "mon-2", "audio"}));
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.label);
    const Json& ch = r["channels"][spec.label];
    EXPECT_EQ(ch["open"], true);
    EXPECT_EQ(ch["ordered"], spec.opts.ordered);
    if (spec.opts.max_retransmits) {
      EXPECT_EQ(ch["maxRetransmits"], *spec.opts.max_retransmits);
    } else {
      EXPECT_TRUE(ch["maxRetransmits"].is_null());
    }
  }
  EXPECT_EQ(r["echo"], "echo: hello host");
  EXPECT_EQ(r["frame"]["width"], 640);
  EXPECT_EQ(r["frame"]["height"], 360);
  EXPECT_GT(r["stats"]["video"]["framesDecoded"].get<int>(), 0);
  EXPECT_GT(r["stats"]["audio"]["packetsReceived"].get<int>(), 0);
  EXPECT_GT(r["stats"]["remoteOutbound"].get<int>(), 0) << "sender reports reach the viewer";

  // The viewer stays until its feedback has arrived, then leaves.
  FeedbackCounts counts;
  // Counters are read until both kinds of report have arrived or a minute has passed; the values
  // are judged after the viewer has left.
  auto until = std::chrono::steady_clock::now() + 60s;
  do {
    counts = pc->counts();
    if (counts.transport_cc > 0 && counts.receiver_reports > 0) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  // The send path as GStreamer's webrtcbin builds it: every frame reaches the network sink as
  // one list (one sendmmsg), past the FEC and RED stage webrtcbin puts in even when neither is
  // negotiated, and the retransmission history is sized. A GStreamer whose webrtcbin is built
  // otherwise fails here rather than quietly costing each viewer several times as much.
  // The first list of each sender takes the regular way (it carries the stream's sticky events
  // down); the figures count from a later point on, over some hundreds of packets.
  const SendCounts start = pc->sendCounts();
  SendCounts sent;
  until = std::chrono::steady_clock::now() + 60s;
  // Waits for 300 more packets in total, whether sent in lists or alone. If time runs out first,
  // the check on that sum below fails.
  do {
    sent = pc->sendCounts();
    if (sent.rtp_in_lists + sent.rtp_alone >= start.rtp_in_lists + start.rtp_alone + 300) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  const uint64_t in_lists = sent.rtp_in_lists - start.rtp_in_lists;
  const uint64_t alone = sent.rtp_alone - start.rtp_alone;
  const uint64_t lists = sent.lists - start.lists;
  EXPECT_EQ(sent.short_path, 2) << "both senders with media (monitor 0, sound) skip that stage";
  EXPECT_TRUE(sent.history_sized);
  EXPECT_GE(in_lists + alone, 300u);
  // Of 300 packets, 285 must have gone out in lists, which leaves room for 15 alone.
  EXPECT_GE(double(in_lists), 0.95 * double(in_lists + alone)) << alone << " went out alone";
  // The two would be equal if each list held just one packet.
  EXPECT_GT(in_lists, lists) << "a video frame's packets share one list";
  EXPECT_EQ(sent.dropped, 0u);
  EXPECT_FALSE(sent.renumbered) << "the transport-wide number is written once, with the copy";
  // Comes after the send counters are read, since they need a viewer that is still receiving.
  testing::WriteFile(dir / "leave", "");
  EXPECT_EQ(viewer.Wait(60000ms), 0) << viewer.Output();
  EXPECT_GT(counts.transport_cc, 0u) << "the viewer sends transport-wide congestion feedback";
  EXPECT_EQ(pc->counts().transport_cc_in_session, 0u)
      << "the RTP session never sees those reports (it would keep every packet they name)";
  EXPECT_GT(counts.receiver_reports, 0u);
  EXPECT_GT(streams[0]->packets(), 0);
  // Monitor 1 was offered as a track but never got a Sub, so its source must not have produced
  // anything.
  EXPECT_EQ(streams[1]->packets(), 0) << "monitors nobody watches stay idle";

  // The viewer is gone: the connection fails (a vanished viewer once it stops answering the
  // ICE keepalives, some 30 s).
  EXPECT_TRUE(states.WaitFor({PeerState::kFailed, PeerState::kClosed}, 90s));
  // Closing comes only after the wait above, so the end seen there was the viewer's doing and not
  // this call's. The Sub calls after it balance the two made earlier.
  pc->Close();
  streams[0]->Sub(-1);
  streams[3]->Sub(-1);
}

// The whole test runs once for each way of leaving; the value reaches the script as its last
// argument.
INSTANTIATE_TEST_SUITE_P(Leaving, ChromiumViewer, ::testing::Values("close", "vanish"));

}  // namespace
}  // namespace orvane::rtc
