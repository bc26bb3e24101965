// Resource return: sessions that connect, stream and end, one after another, against a real
// host and a real WebRTC peer, leave the host with the threads, descriptors, UDP ports and
// memory it had after the first ones.
//
// ORVANE_SESSIONS sets the number of sessions (CTest: 30, and 200 in the soak form);
// ORVANE_SESSIONS_VERBOSE=N prints the usage after every Nth; with GST_TRACERS=leaks and
// ORVANE_GST_LEAKS=1 the GStreamer objects still alive at the end are logged; ORVANE_SETTLE_EACH
// times each session's teardown (see SettleEach).
#include <malloc.h>

#include <fstream>

#include "base/format.h"
#include "capture/test_source.h"
#include "fakes/recording_injector.h"
#include "input/feed.h"
#include "rtc/peer.h"
#include "support/eventually.h"
#include "support/process_usage.h"
#include "support/webrtcbin_viewer.h"
#include "test_host.h"

namespace orvane::testing {
namespace {

// Below the kernel's ephemeral ports (32768-60999 in a new network namespace): a socket bound
// to port 0 never lands in these ranges. The streams' loopback sockets, into which FFmpeg sends
// its RTP, are bound so and live as long as the test's streams run; one of them in the host's
// range would be counted as a port that an ended session never gave back.
constexpr int kHostPorts[2] = {25100, 25199};
constexpr int kViewerPorts[2] = {25200, 25399};

// Whether no socket bound to port 0 in this network namespace can take a port of [lo, hi].
bool OutsideEphemeralPorts(int lo, int hi, std::string* ephemeral) {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0, last = 0;
  if (!(in >> first >> last)) return false;
  *ephemeral = Format("%d-%d", first, last);
  return hi < first || lo > last;
}

// What the process holds, with the host's UDP range. Freed memory that the allocator keeps in its
// per-thread arenas is not held by anyone; it is given back first, so that what stays resident is
// what is in use.
Usage Measure() {
  ::malloc_trim(0);
  return ProcessUsage(kHostPorts[0], kHostPorts[1]);
}

// A host fed by FFmpeg's generated picture and tone, with one trusted viewer device.
struct Fixture {
  explicit Fixture(std::array<int, 2> udp = {kHostPorts[0], kHostPorts[1]})
      : t({proto::Monitor{0, "DP-1", "Test GPU", 0, 0, 0, 0, 640, 360, 100, true}},
          std::make_shared<capture::TestSource>(capture::TestSourceOptions{320, 180, 30, 300}),
          nullptr, udp) {
    std::string ephemeral;
    EXPECT_TRUE(OutsideEphemeralPorts(udp[0], udp[1], &ephemeral))
        << "the host's port range " << udp[0] << "-" << udp[1] << " overlaps the ephemeral ports "
        << ephemeral
        << ": a loopback socket of the streams may take a port of it and look like a leak";
    t.host->addPaired(key.Public(), "Laptop");
    port = t.Start();
  }
  size_t Sessions() { return t.host->registry.snapshot().size(); }
  bool WaitNoSession(std::chrono::seconds limit) {
    return Eventually([&] { return Sessions() == 0; }, limit);
  }

  // A viewer admitted up to the host's offer; the offer, or the message that came instead.
  std::unique_ptr<Viewer> Admit(Json* got) {
    auto v = std::make_unique<Viewer>(port);
    v->key = key;
    v->Auth("Laptop");
    Json m;
    do {
      m = v->Next();
    } while (m.value("t", "") != "ready" && m.value("t", "") != "error" &&
             !m.value("t", "<").starts_with("<"));
    *got = m;
    if (m["t"] != "ready") return v;
    for (int i = 0; i < 20 && v->offers.empty(); ++i) {
      auto next = v->ws->Read();
      if (!next) break;
      if ((*next)["t"] == "offer") v->offers.push_back((*next)["sdp"]);
    }
    return v;
  }

  // Answers the viewer's offer with peer and waits until media and the channels flow.
  void Connect(Viewer& v, WebrtcbinViewer& peer) {
    ASSERT_EQ(v.offers.size(), 1u);
    std::string answer = peer.Answer(v.offers[0]);
    ASSERT_FALSE(answer.empty()) << peer.error();
    ASSERT_TRUE(v.ws->Send({{"t", "answer"}, {"sdp", answer}}));
    ASSERT_TRUE(peer.WaitStreaming(30s)) << "connected, media and channels";
  }

  // How a viewer ends its session: by `bye`; by going away as a closed page does (its peer
  // connection closed, then its socket dropped); or by vanishing, its peer silenced first, as
  // when its process is killed: no goodbye on any channel reaches the host, only the socket ends.
  enum class End { kBye, kPageClosed, kVanished };

  // One session: admitted, answered, connected and streaming, then ended by the viewer.
  void Session(End how) {
    Json ready;
    auto v = Admit(&ready);
    ASSERT_EQ(ready["t"], "ready") << ready.dump();
    WebrtcbinViewer peer(kViewerPorts[0], kViewerPorts[1]);
    ASSERT_NO_FATAL_FAILURE(Connect(*v, peer));
    if (how == End::kBye) {
      ASSERT_TRUE(v->ws->Send({{"t", "bye"}}));
      // The host says `bye` and closes the socket.
      Json bye;
      for (auto m = v->ws->Read(30s); m; m = v->ws->Read(30s))
        if ((*m)["t"] == "bye") bye = *m;
      EXPECT_EQ(bye["t"], "bye");
    } else {
      if (how == End::kVanished) peer.Silence();
      peer.Close();
      v->ws->Close();
    }
    ASSERT_TRUE(WaitNoSession(30s));
  }

  DeviceKey key;
  TestHost t;
  int port = 0;
};

// Allowances, none of which grows with the number of sessions: GLib and GStreamer keep a few
// pooled threads (GTask's pool, the streaming task pool) for some seconds after use; the
// allocator's per-thread arenas keep fragments that trimming cannot return, which grow over the
// first few dozen sessions to about 6 MB here and then stay. A leaked WebRTC stack is an ICE
// thread, about 8 descriptors, a port and 0.2-1.6 MB per session, so threads, descriptors and
// ports show a leak within a few sessions; memory alone shows one in the long form (soak).
constexpr int kThreadSlack = 4;
constexpr int kFdSlack = 4;
constexpr long kRssSlackKb = 16 * 1024;

bool Within(const Usage& now, const Usage& base) {
  return now.threads <= base.threads + kThreadSlack && now.fds <= base.fds + kFdSlack &&
         now.udp_in_range == 0 && now.rss_kb <= base.rss_kb + kRssSlackKb;
}

// What the process holds once the last session's teardown, which finishes on GStreamer's
// threads shortly after the session ended, is through (or the limit passed): its ports are
// free and the threads stopped changing. The teardown takes some 50 ms, up to 0.7 s with the
// machine loaded far beyond its cores (bench/teardown_race).
template <typename Done>
Usage Settle(Done done, std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  Usage now = Measure();
  while (!done(now) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    now = Measure();
  }
  return now;
}

// With ORVANE_GST_LEAKS (and GST_TRACERS=leaks), the GStreamer objects still alive: what holds
// a port that was not given back.
void LogLiveObjects() {
  if (!std::getenv("ORVANE_GST_LEAKS")) return;
  GList* tracers = gst_tracing_get_active_tracers();
  for (GList* t = tracers; t; t = t->next) {
    if (g_str_has_prefix(G_OBJECT_TYPE_NAME(t->data), "GstLeaksTracer"))
      g_signal_emit_by_name(t->data, "log-live-objects");
  }
  g_list_free_full(tracers, gst_object_unref);
}

int Count(const char* var, int fallback) {
  const char* v = std::getenv(var);
  return v && *v ? std::atoi(v) : fallback;
}

// With ORVANE_SETTLE_EACH=N, each session's port is waited for before the next session starts
// and the wait printed; a port still bound N seconds after its session ended is reported with
// the GStreamer objects alive then (ORVANE_GST_LEAKS) and, with ORVANE_SETTLE_GDB, every
// thread's stack: the diagnosis bench/teardown_race runs under load.
void SettleEach(int session) {
  const int limit = Count("ORVANE_SETTLE_EACH", 0);
  if (limit <= 0) return;
  auto start = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  auto back = [](const Usage& u) { return u.udp_in_range == 0; };
  Usage u = Settle(back, std::chrono::seconds(limit));
  if (!back(u)) {
    std::printf("session %d: port still bound %.1f s after the session ended: %s\n", session,
                seconds(), u.String().c_str());
    std::fflush(stdout);
    LogLiveObjects();
    if (std::getenv("ORVANE_SETTLE_GDB")) {
      std::string gdb = Format("gdb -p %d -batch -ex 'thread apply all bt' >&2", int(::getpid()));
      (void)std::system(gdb.c_str());
    }
    u = Settle(back);
  }
  std::printf("session %d: port back after %.3f s%s\n", session, seconds(),
              back(u) ? "" : " (not back)");
  std::fflush(stdout);
}

void RunSessions(int count) {
  const int every = Count("ORVANE_SESSIONS_VERBOSE", 0);
  Fixture f;
  f.t.host->media.videos[0]->Sub(+1);  // the picture and the sound run for the whole test
  f.t.host->media.audio->Sub(+1);
  ASSERT_NO_FATAL_FAILURE(f.Session(Fixture::End::kBye));
  SettleEach(1);
  // Another round before the baseline: caches and pools reach their size.
  ASSERT_NO_FATAL_FAILURE(f.Session(Fixture::End::kPageClosed));
  SettleEach(2);
  Usage base = Settle([](const Usage& u) { return u.udp_in_range == 0; });
  if (base.udp_in_range != 0) LogLiveObjects();
  ASSERT_EQ(base.udp_in_range, 0) << "the first sessions' port is given back: " << base.String();
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(Format("session %d", i + 3));
    ASSERT_NO_FATAL_FAILURE(f.Session(Fixture::End(i % 3)));
    SettleEach(i + 3);
    if (every > 0 && (i + 3) % every == 0)
      std::printf("%d: %s\n", i + 3, Measure().String().c_str());
    std::fflush(stdout);
  }
  Usage now = Settle([&](const Usage& u) { return Within(u, base); });
  LogLiveObjects();
  std::printf("after the first sessions: %s\nafter %d more: %s\n", base.String().c_str(), count,
              now.String().c_str());
  EXPECT_LE(now.threads, base.threads + kThreadSlack);
  EXPECT_LE(now.fds, base.fds + kFdSlack);
  EXPECT_EQ(now.udp_in_range, 0);
  EXPECT_LE(now.rss_kb, base.rss_kb + kRssSlackKb);
  f.t.host->media.videos[0]->Sub(-1);
  f.t.host->media.audio->Sub(-1);
}

TEST(Resources, EndedSessionsGiveBackThreadsDescriptorsPortsAndMemory) {
  RunSessions(Count("ORVANE_SESSIONS", 30));
}

// The long run of bench/soak_stream (not part of the suite): one session streaming for
// ORVANE_STREAM_MINUTES (default 60), the host's threads, descriptors, ports and memory and the
// buffers the viewer received printed every ORVANE_SAMPLE_SECONDS (default 300).
TEST(Resources, DISABLED_OneSessionStreamingForLong) {
  const int minutes = Count("ORVANE_STREAM_MINUTES", 60);
  const int every = Count("ORVANE_SAMPLE_SECONDS", 300);
  Fixture f;
  f.t.host->media.videos[0]->Sub(+1);
  f.t.host->media.audio->Sub(+1);
  Json ready;
  auto v = f.Admit(&ready);
  ASSERT_EQ(ready["t"], "ready") << ready.dump();
  WebrtcbinViewer peer(kViewerPorts[0], kViewerPorts[1]);
  ASSERT_NO_FATAL_FAILURE(f.Connect(*v, peer));
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::minutes(minutes);
  int last_buffers = 0;
  for (auto next = start; next <= end; next += std::chrono::seconds(every)) {
    std::this_thread::sleep_until(next);
    int buffers = peer.buffers();
    auto at = std::chrono::duration_cast<std::chrono::seconds>(next - start).count();
    std::printf("%4lld s: %s, %d buffers received (+%d)\n", static_cast<long long>(at),
                Measure().String().c_str(), buffers, buffers - last_buffers);
    std::fflush(stdout);
    if (next > start) {
      EXPECT_GT(buffers, last_buffers) << "the stream stopped";
    }
    last_buffers = buffers;
  }
  ASSERT_TRUE(v->ws->Send({{"t", "bye"}}));
  EXPECT_TRUE(f.WaitNoSession(30s));
  f.t.host->media.videos[0]->Sub(-1);
  f.t.host->media.audio->Sub(-1);
}

// With every port of udp_ports taken, a viewer is told so at once and the host closes its
// socket, instead of an offer without candidates that it would wait on for ever; once the
// session holding the port ends, the next viewer gets it.
TEST(Resources, ViewerWithoutAFreePortIsToldAndTheEndedSessionsPortServesTheNext) {
  Fixture f({kHostPorts[0], kHostPorts[0]});
  f.t.host->media.videos[0]->Sub(+1);
  Json ready;
  auto holder = f.Admit(&ready);
  ASSERT_EQ(ready["t"], "ready") << ready.dump();
  WebrtcbinViewer holder_peer(kViewerPorts[0], kViewerPorts[1]);
  ASSERT_NO_FATAL_FAILURE(f.Connect(*holder, holder_peer));

  Json refused;
  auto late = f.Admit(&refused);
  EXPECT_EQ(refused["t"], "error");
  EXPECT_EQ(refused.value("error", ""),
            "could not start: offer: no free UDP port for this session");
  EXPECT_TRUE(late->ws->ExpectClosed(30s));
  EXPECT_EQ(f.Sessions(), 1u);

  ASSERT_TRUE(holder->ws->Send({{"t", "bye"}}));
  ASSERT_TRUE(f.WaitNoSession(30s));
  holder_peer.Close();
  // The port is free once the ended session's ICE agent is gone.
  ASSERT_EQ(Settle([](const Usage& u) { return u.udp_in_range == 0; }).udp_in_range, 0);
  auto next = f.Admit(&ready);
  ASSERT_EQ(ready["t"], "ready") << ready.dump();
  WebrtcbinViewer next_peer(kViewerPorts[0], kViewerPorts[1]);
  ASSERT_NO_FATAL_FAILURE(f.Connect(*next, next_peer));
  f.t.host->media.videos[0]->Sub(-1);
}

// An injector that records like RecordingInjector and, while held, keeps every text call
// waiting: a desktop slower than the viewer's sending, which is what a flood of text makes it.
class HeldInjector final : public input::Injector {
 public:
  Result<> Button(int b, bool d) override { return rec.Button(b, d); }
  Result<> Key(uint16_t s, bool e, bool d) override { return rec.Key(s, e, d); }
  Result<> MoveAbs(int x, int y) override { return rec.MoveAbs(x, y); }
  Result<> MoveRel(int dx, int dy) override { return rec.MoveRel(dx, dy); }
  Result<> Wheel(int dx, int dy) override { return rec.Wheel(dx, dy); }
  Result<> Text(const std::string& t) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    lock.unlock();
    return rec.Text(t);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Until n text calls have begun (they may wait at the hold).
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return entered_ >= n; });
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  int Count(const std::string& prefix) {
    int n = 0;
    for (const auto& c : rec.Calls()) n += c.starts_with(prefix);
    return n;
  }
  bool WaitCall(const std::string& call) {
    return Eventually([&] {
      for (const auto& c : rec.Calls())
        if (c == call) return true;
      return false;
    });
  }
  RecordingInjector rec;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int entered_ = 0;
};

// A viewer floods the input channels with text, pointer moves and 65,000-byte junk while the
// desktop is slow (its text calls held): the junk is dropped unread, what waits stays within
// the input queue's bound, `ping` is answered and `release` reaches the host during the flood,
// and once the flood stops the host types at most what the bound let wait.
TEST(Resources, InputFloodStaysBoundedAndControlMessagesGetThrough) {
  Fixture f;
  auto inj = std::make_shared<HeldInjector>();
  f.t.host->Inj = inj;
  f.t.host->media.videos[0]->Sub(+1);
  // One ordinary session first, so that what stays loaded after any session (the WebRTC
  // plugins, the pools) is in the baseline, whatever ran before in this process.
  ASSERT_NO_FATAL_FAILURE(f.Session(Fixture::End::kBye));
  Usage before = Settle([](const Usage& u) { return u.udp_in_range == 0; });
  Json ready;
  auto v = f.Admit(&ready);
  ASSERT_EQ(ready["t"], "ready") << ready.dump();
  WebrtcbinViewer peer(kViewerPorts[0], kViewerPorts[1]);
  ASSERT_NO_FATAL_FAILURE(f.Connect(*v, peer));
  ASSERT_TRUE(peer.WaitOpen(4, 30s));
  auto sessions = f.t.host->registry.snapshot();
  ASSERT_EQ(sessions.size(), 1u);
  auto s = sessions[0];
  rtc::DataChannel& input = *s->channels[1];

  ASSERT_TRUE(peer.Send("input", R"({"t":"k","c":"ShiftLeft","d":true})"));
  ASSERT_TRUE(inj->WaitCall("key 0x2a ext=0 down=1"));
  inj->Hold();
  ASSERT_TRUE(peer.Send("input", R"({"t":"txt","s":"a"})"));
  ASSERT_TRUE(inj->WaitEntered(1)) << "the first text waits at the desktop";

  const std::string text = Json{{"t", "txt"}, {"s", std::string(150, 'x')}}.dump();
  const std::string junk(65000, '#');
  auto flood = [&](int round) {
    const uint64_t input_before = input.counts().received;
    int on_input = 0;
    for (int i = 0; i < 1500; ++i) {
      on_input += peer.Send("input", text);
      // Unreliable: some of these may be lost on the way, so only the input channel is counted.
      (void)peer.Send("mouse", Format(R"({"t":"mm","m":0,"x":0.%d,"y":0.5})", i % 10));
      if (i % 100 == 0) on_input += peer.Send("input", junk);
    }
    SCOPED_TRACE(Format("round %d", round));
    ASSERT_EQ(on_input, 1515);
    // Everything sent on the reliable channel has arrived.
    ASSERT_TRUE(Eventually(
        [&] { return input.counts().received - input_before >= uint64_t(on_input); }, 60s))
        << input.counts().received - input_before << " of " << on_input;
  };

  // What arrived goes through each channel's strand into the session's queue or is dropped at
  // one of their bounds; the strands have caught up once every arrival is accounted for.
  rtc::DataChannel& mouse = *s->channels[2];
  auto caught_up = [&] {
    auto c = s->feed->counts();
    auto i = input.counts(), m = mouse.counts();
    return c.queued + c.dropped + i.overflow + i.oversized + m.overflow + m.oversized >=
           i.received + m.received;
  };
  ASSERT_NO_FATAL_FAILURE(flood(1));
  ASSERT_TRUE(Eventually(caught_up, 60s)) << "the channels' strands never caught up";
  Usage during = Measure();
  EXPECT_EQ(input.counts().oversized, 15u) << "65,000-byte messages dropped unread";
  EXPECT_GE(s->feed->counts().dropped + input.counts().overflow, 1400u)
      << "the text beyond the bound is dropped";
  EXPECT_LE(s->feed->counts().waiting, input::kQueuedEvents);

  // The control channel answers while the input path is stuck behind the desktop.
  ASSERT_TRUE(peer.Send("ctl", R"({"t":"ping","c":7})"));
  EXPECT_TRUE(peer.WaitMessage(30s, [](const std::string& m) {
    return m.starts_with(R"({"c":7,)") && m.ends_with(R"("t":"pong"})");
  })) << "no pong during the flood";
  // release drops what waits at once, and releases Shift as soon as the held text returns.
  ASSERT_TRUE(peer.Send("ctl", R"({"t":"release"})"));
  EXPECT_TRUE(Eventually([&] { return s->feed->counts().waiting == 0; }, 60s))
      << "release did not reach the host during the flood";
  inj->Open();
  EXPECT_TRUE(inj->WaitCall("key 0x2a ext=0 down=0"));
  EXPECT_TRUE(Eventually([&] { return s->feed->counts().waiting == 0; }, 60s));
  EXPECT_LE(inj->Count("text "), 2) << "only the text at the desktop when release came is typed";

  // A second flood without release: once it stops, the host types only what the bound kept.
  inj->Hold();
  const int entered = inj->Entered();
  ASSERT_TRUE(peer.Send("input", R"({"t":"txt","s":"b"})"));
  ASSERT_TRUE(inj->WaitEntered(entered + 1));
  const int typed = inj->Count("text ");
  ASSERT_NO_FATAL_FAILURE(flood(2));
  ASSERT_TRUE(Eventually(caught_up, 60s)) << "the channels' strands never caught up";
  EXPECT_LE(s->feed->counts().waiting, input::kQueuedEvents);
  inj->Open();
  EXPECT_TRUE(Eventually([&] { return s->feed->counts().waiting == 0; }, 60s));
  ASSERT_TRUE(peer.Send("ctl", R"({"t":"ping","c":8})"));
  ASSERT_TRUE(
      peer.WaitMessage(30s, [](const std::string& m) { return m.starts_with(R"({"c":8,)"); }));
  EXPECT_LE(inj->Count("text ") - typed, int(input::kQueuedTexts) + 1);

  ASSERT_TRUE(v->ws->Send({{"t", "bye"}}));
  ASSERT_TRUE(f.WaitNoSession(30s));
  peer.Close();
  s.reset();
  sessions.clear();
  f.t.host->media.videos[0]->Sub(-1);
  Usage after = Settle([&](const Usage& u) { return Within(u, before); });
  std::printf("input flood: before %s\nduring %s\nafter %s\n", before.String().c_str(),
              during.String().c_str(), after.String().c_str());
  EXPECT_LE(after.threads, before.threads + kThreadSlack);
  EXPECT_LE(after.rss_kb, before.rss_kb + kRssSlackKb);
}

}  // namespace
}  // namespace orvane::testing
