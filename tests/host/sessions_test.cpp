// Sessions: what an admitted viewer is offered, the control channel, and the single end of a
// session, against a real host with real peer connections and a source that only counts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "host/quality.h"
#include "rtc/peer.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "test_host.h"

namespace orvane::testing {
namespace {

// Counts the instances each monitor's (or the sound's) source started and how many still run.
class CountingSource final : public capture::Source {
 public:
  Result<capture::Instance> StartVideo(const proto::Monitor& m, proto::PacketSink) override {
    return start(m.ID);
  }
  Result<capture::Instance> StartAudio(proto::PacketSink) override { return start(-1); }

  int started(int who) {
    std::lock_guard lock(mu_);
    return started_[who];
  }
  int running(int who) {
    std::lock_guard lock(mu_);
    return running_[who];
  }
  // From now on starts of who wait until the gate opens: an encoder start that takes seconds.
  void Hold(int who, std::shared_future<void> gate) {
    std::lock_guard lock(mu_);
    gates_[who] = std::move(gate);
  }
  // Waits until a start of who has begun (it may still wait at its gate).
  bool WaitEntered(int who) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return entered_[who] > 0; });
  }

 private:
  Result<capture::Instance> start(int who) {
    std::shared_future<void> gate;
    {
      std::lock_guard lock(mu_);
      ++entered_[who];
      cv_.notify_all();
      if (gates_.count(who)) gate = gates_[who];
    }
    if (gate.valid()) gate.wait();
    auto done = std::make_shared<std::promise<void>>();
    auto stopped = std::make_shared<std::once_flag>();
    std::lock_guard lock(mu_);
    ++started_[who];
    ++running_[who];
    capture::Instance inst;
    inst.done = done->get_future().share();
    inst.stop = [this, who, done, stopped] {
      std::call_once(*stopped, [&] {
        {
          std::lock_guard l(mu_);
          --running_[who];
        }
        done->set_value();
      });
    };
    return inst;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, int> started_, running_, entered_;
  std::map<int, std::shared_future<void>> gates_;
};

// A control channel that keeps what the host sends on it.
class RecordingChannel final : public rtc::DataChannel {
 public:
  const std::string& label() const override { return label_; }
  const rtc::ChannelOptions& options() const override { return opts_; }
  void OnOpen(std::function<void()>) override {}
  void OnClose(std::function<void()>) override {}
  void OnMessage(std::function<void(std::string, bool)>) override {}
  Result<> Send(std::string_view text) override {
    sent.emplace_back(text);
    return {};
  }
  std::vector<std::string> sent;

 private:
  std::string label_ = "ctl";
  rtc::ChannelOptions opts_;
};

std::vector<proto::Monitor> TwoMonitors() {
  return {proto::Monitor{0, "left", "GPU", 0, 0, 0, 0, 1280, 720, 100, true},
          proto::Monitor{1, "right", "GPU", 0, 1, 1280, 0, 1280, 720, 100, false}};
}

struct Fixture {
  // bus: the host's gamepad bus; none: the recording fake (pads).
  explicit Fixture(std::shared_ptr<pad::Bus> bus = nullptr)
      : t{TwoMonitors(), src, bus ? std::move(bus) : pads} {}
  std::shared_ptr<CountingSource> src = std::make_shared<CountingSource>();
  std::shared_ptr<pad::Fake> pads = std::make_shared<pad::Fake>();
  TestHost t;
  int port = t.Start();

  // A viewer of a trusted device, connected and not yet authenticated.
  std::unique_ptr<Viewer> Connect(const std::string& name) {
    DeviceKey key;
    t.host->addPaired(key.Public(), name);
    auto v = std::make_unique<Viewer>(port);
    v->key = key;
    return v;
  }
  // A trusted viewer that is admitted and has read its `ready`.
  std::unique_ptr<Viewer> Admit(const std::string& name, Json* ready = nullptr) {
    auto v = Connect(name);
    v->Auth(name);
    Json r = v->Next();
    EXPECT_EQ(r["t"], "ready");
    if (ready) *ready = r;
    return v;
  }
  std::shared_ptr<host::Session> Live(const std::string& name) {
    for (const auto& s : t.host->registry.snapshot())
      if (s->DeviceName == name) return s;
    return nullptr;
  }
  // An admitted viewer and the host's session of it (none when the host lists no such session).
  struct Admitted {
    std::unique_ptr<Viewer> viewer;
    std::shared_ptr<host::Session> session;
  };
  Admitted AdmitLive(const std::string& name) {
    auto v = Admit(name);
    return {std::move(v), Live(name)};
  }
  // Reads what the host sends v until done accepts a message (that message), at most `most`
  // messages; null when the connection failed or none was accepted.
  Json ReadUntil(Viewer& v, const std::function<bool(const Json&)>& done, int most = 50) {
    for (int i = 0; i < most; ++i) {
      auto m = v.ws->Read();
      EXPECT_THAT(m, IsOk());
      if (!m) break;
      if (done(*m)) return *m;
    }
    return nullptr;
  }
  void Ctl(const std::shared_ptr<host::Session>& s, const Json& msg,
           RecordingChannel* ch = nullptr) {
    RecordingChannel scratch;
    t.host->onCtl(s, ch ? *ch : scratch, msg.dump());
  }
};

TEST(Sessions, AdmittedViewerIsOfferedEveryTrackAndTheRoster) {
  Fixture f;
  Json ready;
  auto v = f.Admit("Laptop", &ready);
  EXPECT_EQ(ready["perm"], "keyboard + mouse + pad 1");
  EXPECT_EQ(ready["host"], "Desk");
  EXPECT_EQ(ready["monitors"].size(), 2u);
  EXPECT_FALSE(ready.contains("start"));  // start_monitor 0: the primary monitor
  EXPECT_EQ(std::string(ready["session"]).size(), 8u);
  // The offer and the first roster follow on their own.
  f.ReadUntil(*v, [&](const Json& m) {
    if (m.value("t", "") == "offer") v->offers.push_back(m.value("sdp", ""));
    if (m.value("t", "") == "roster") v->rosters.push_back(m["roster"]);
    return !v->offers.empty() && !v->rosters.empty();
  });
  ASSERT_EQ(v->offers.size(), 1u);
  const std::string& sdp = v->offers[0];
  for (const char* want :
       {"msid:mon-0 mon-0", "msid:mon-1 mon-1", "msid:audio audio", "m=application ",
        "a=rtpmap:111 OPUS/48000/2", "profile-level-id=42e032"}) {
    EXPECT_NE(sdp.find(want), std::string::npos) << want;
  }
  std::smatch video_line;
  ASSERT_TRUE(std::regex_search(sdp, video_line,
                                std::regex("m=video [0-9]+ UDP/TLS/RTP/SAVPF ([0-9 ]+)\r\n")));
  EXPECT_EQ(video_line[1], "96 97");  // the one codec and its retransmission format
  ASSERT_EQ(v->rosters.size(), 1u);
  EXPECT_EQ(v->rosters[0], Json::parse(R"([{"name":"Laptop","guest":false,
    "perm":"keyboard + mouse + pad 1","pad":1,"you":true}])"));
  // Nothing is captured until somebody subscribes.
  EXPECT_EQ(f.src->started(0) + f.src->started(1) + f.src->started(-1), 0);
}

TEST(Sessions, WithoutAGamepadDriverNobodyIsToldTheyHoldAPad) {
  Fixture f(std::make_shared<pad::NoPads>());
  Json ready;
  auto v = f.Admit("Laptop", &ready);
  EXPECT_EQ(ready["perm"], "keyboard + mouse");
  Json roster = f.ReadUntil(*v, [](const Json& m) { return m.value("t", "") == "roster"; });
  EXPECT_EQ(roster["roster"], Json::parse(R"([{"name":"Laptop","guest":false,
    "perm":"keyboard + mouse","pad":0,"you":true}])"));
}

TEST(Sessions, ControlChannel) {
  Fixture f;
  auto [v, s] = f.AdmitLive("Laptop");
  ASSERT_NE(s, nullptr);
  auto& h = *f.t.host;

  // sub: only positions that exist; sound off while no_audio is set.
  {
    std::lock_guard lock(*h.Cfg);
    h.Cfg->NoAudio = true;
  }
  f.Ctl(s, {{"t", "sub"}, {"mons", {0, 7, -1}}, {"audio", true}});
  EXPECT_EQ(h.media.videos[0]->subs(), 1);
  EXPECT_EQ(h.media.videos[1]->subs(), 0);
  EXPECT_EQ(h.media.audio->subs(), 0);
  EXPECT_EQ(f.src->running(0), 1);
  {
    std::lock_guard lock(*h.Cfg);
    h.Cfg->NoAudio = false;
  }
  f.Ctl(s, {{"t", "sub"}, {"mons", {1}}, {"audio", true}});
  EXPECT_EQ(h.media.videos[0]->subs(), 0);
  EXPECT_EQ(f.src->running(0), 0);  // the last watcher left: the capture stops
  EXPECT_EQ(h.media.videos[1]->subs(), 1);
  EXPECT_EQ(h.media.audio->subs(), 1);
  // A repeated sub changes nothing; messages that do not decode are ignored.
  int starts = f.src->started(1);
  for (std::string junk : {R"({"t":"sub","mons":[1]})", R"({"t":"sub","mons":"1"})", "not json",
                           R"({"t":"sub","mons":[1.5]})", R"([1,2])", R"({"t":"unknown"})"}) {
    SCOPED_TRACE(junk);
    RecordingChannel ch;
    h.onCtl(s, ch, junk);
    EXPECT_TRUE(ch.sent.empty());
    EXPECT_EQ(f.src->started(1), starts);
    EXPECT_EQ(h.media.videos[1]->subs(), 1);
  }

  // ping: the value back, the host clock, keys in that order; then the host's own part of the
  // latency, one entry per monitor (neither of these fake encoders has sent a frame).
  RecordingChannel ch;
  f.Ctl(s, {{"t", "ping"}, {"c", 12.5}}, &ch);
  f.Ctl(s, {{"t", "ping"}}, &ch);
  ASSERT_EQ(ch.sent.size(), 4u);
  EXPECT_TRUE(std::regex_match(ch.sent[0],
                               std::regex(R"(\{"c":12\.5,"h":[0-9]+(\.[0-9]{1,3})?,"t":"pong"\})")))
      << ch.sent[0];
  EXPECT_TRUE(std::regex_match(ch.sent[2], std::regex(R"(\{"c":0,"h":[0-9.]+,"t":"pong"\})")))
      << ch.sent[2];
  for (size_t i : {1u, 3u})
    EXPECT_EQ(ch.sent[i], R"({"t":"age","mons":[{"ms":null},{"ms":null}]})");

  // quality: validated; an accepted change restarts the captures this viewer watches.
  f.Ctl(s, {{"t", "quality"}, {"kbps", 500}});
  {
    std::lock_guard lock(*h.Cfg);
    EXPECT_EQ(h.Cfg->BitrateK, 20000);
  }
  starts = f.src->started(1);
  f.Ctl(s, {{"t", "quality"}, {"kbps", 8000}, {"maxh", 720}});
  {
    std::lock_guard lock(*h.Cfg);
    EXPECT_EQ(h.Cfg->BitrateK, 8000);
    EXPECT_EQ(h.Cfg->MaxHeight, 720);
  }
  EXPECT_EQ(f.src->started(1), starts + 1);
  EXPECT_NE(testing::ReadFile(f.t.dir / "host.json").find("\"bitrate_kbps\": 8000"),
            std::string::npos);
  // Guests do not tune the host.
  s->Guest = true;
  f.Ctl(s, {{"t", "quality"}, {"kbps", 3000}});
  {
    std::lock_guard lock(*h.Cfg);
    EXPECT_EQ(h.Cfg->BitrateK, 8000);
  }
  s->Guest = false;

  // The end of the session gives back what it watched.
  ASSERT_TRUE(v->ws->Send({{"t", "bye"}}).has_value());
  EXPECT_TRUE(Eventually([&] { return f.src->running(1) + f.src->running(-1) == 0; }));
  EXPECT_EQ(h.media.videos[1]->subs(), 0);
  EXPECT_EQ(h.media.audio->subs(), 0);
  EXPECT_EQ(f.src->running(1), 0);
  EXPECT_EQ(f.src->running(-1), 0);
}

TEST(Sessions, EndingOneSessionOnceLeavesTheOthers) {
  Fixture f;
  auto a = f.Admit("Laptop");
  auto b = f.Admit("Phone");
  auto sa = f.Live("Laptop");
  ASSERT_NE(sa, nullptr);
  f.Ctl(sa, {{"t", "sub"}, {"mons", {0}}});
  ASSERT_TRUE(f.pads->Update(1, pad::Report{}).has_value());  // Laptop's slot is plugged

  // A kick and a socket failure at once: one end, one log line.
  std::jthread kick([&] { f.t.host->endSession(sa, "ended on the host"); });
  std::jthread close([&] { f.t.host->endSession(sa, "closed"); });
  kick.join();
  close.join();
  Json bye = a->Next();
  EXPECT_EQ(bye["t"], "bye");
  std::string log = f.t.SessionsLog();
  std::regex ended(R"(session [0-9a-f]{8}: Laptop \(127\.0\.0\.1\) ended: )");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(log.begin(), log.end(), ended), std::sregex_iterator()), 1)
      << log;
  EXPECT_EQ(f.t.host->media.videos[0]->subs(), 0);
  EXPECT_FALSE(f.pads->Plugged().count(1));

  // The other one goes on, and its roster shows only itself.
  auto sb = f.Live("Phone");
  ASSERT_NE(sb, nullptr);
  Json last = f.ReadUntil(*b, [](const Json& m) {
    return m.value("t", "") == "roster" && m["roster"].size() == 1;
  })["roster"];
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["name"], "Phone");
  EXPECT_EQ(last[0]["you"], true);
  EXPECT_EQ(f.t.host->registry.snapshot().size(), 1u);
}

// One viewer's encoder start that takes seconds holds up nobody else: while it hangs, another
// session's subscription and ping are answered and a new viewer is admitted.
TEST(Sessions, SlowEncoderStartDelaysNoOtherSession) {
  Fixture f;
  std::promise<void> gate;
  f.src->Hold(0, gate.get_future().share());
  auto a = f.Admit("Laptop");
  auto b = f.Admit("Phone");
  auto sa = f.Live("Laptop");
  auto sb = f.Live("Phone");
  ASSERT_TRUE(sa && sb);

  auto slow = std::async(std::launch::async, [&] { f.Ctl(sa, {{"t", "sub"}, {"mons", {0}}}); });
  ASSERT_TRUE(f.src->WaitEntered(0));
  RecordingChannel ch;
  auto other = std::async(std::launch::async, [&] {
    f.Ctl(sb, {{"t", "sub"}, {"mons", {1}}});
    f.Ctl(sb, {{"t", "ping"}, {"c", 7}}, &ch);
  });
  auto admitted = std::async(std::launch::async, [&] { return f.Admit("Tablet"); });
  EXPECT_EQ(other.wait_for(30s), std::future_status::ready)
      << "another session's control waited for the slow start";
  EXPECT_EQ(admitted.wait_for(60s), std::future_status::ready)
      << "an admission waited for the slow start";
  EXPECT_EQ(f.src->started(0), 0) << "the slow start was still under way";
  gate.set_value();
  ASSERT_EQ(slow.wait_for(60s), std::future_status::ready);
  other.get();
  auto c = admitted.get();
  ASSERT_EQ(ch.sent.size(), 2u);  // the pong and the host's age message
  EXPECT_TRUE(std::regex_match(ch.sent[0], std::regex(R"(\{"c":7,"h":[0-9.]+,"t":"pong"\})")));
  EXPECT_EQ(f.src->running(0), 1);
  EXPECT_EQ(f.src->running(1), 1);
}

TEST(Sessions, ViewersAdmittedTogetherNeverShareAGamepadSlot) {
  Fixture f;
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int i = 0; i < 4; ++i) viewers.push_back(f.Connect("V" + std::to_string(i)));
  // All four authenticate before any of them is listed.
  for (size_t i = 0; i < viewers.size(); ++i) viewers[i]->Auth("V" + std::to_string(i));
  std::set<std::string> perms;
  for (auto& v : viewers) perms.insert(v->Next()["perm"]);
  EXPECT_EQ(perms, (std::set<std::string>{"keyboard + mouse + pad 1", "keyboard + mouse + pad 2",
                                          "keyboard + mouse + pad 3", "keyboard + mouse + pad 4"}));
}

// A viewer that sends `quality` 200 times in a row: host.json is saved and the encoder
// restarted a few times, not 200, and the last value is the one that stays. The bounds follow
// the time the burst took, whatever the machine's load: one save per second and one restart per
// three seconds, each plus the one at the start and the one at the end.
TEST(Sessions, QualityFloodIsCoalescedAndTheLastValueStays) {
  Fixture f;
  auto [v, s] = f.AdmitLive("Laptop");
  ASSERT_NE(s, nullptr);
  auto& h = *f.t.host;
  f.Ctl(s, {{"t", "sub"}, {"mons", {1}}});
  ASSERT_EQ(f.src->running(1), 1);
  const int starts = f.src->started(1);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) f.Ctl(s, {{"t", "quality"}, {"kbps", 2000 + i}});
  auto settled = [&] {
    std::lock_guard lock(*h.Cfg);
    return h.Cfg->BitrateK == 2199 && h.quality->Idle();
  };
  ASSERT_TRUE(Eventually(settled));
  const auto took =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
          .count() +
      1;
  EXPECT_LE(h.quality->counts().applied, uint64_t(2 + took));
  EXPECT_LE(f.src->started(1) - starts, int(2 + took / 3));
  EXPECT_GE(f.src->started(1) - starts, 1) << "the new settings reach the encoder";
  EXPECT_NE(testing::ReadFile(f.t.dir / "host.json").find("\"bitrate_kbps\": 2199"),
            std::string::npos);
  ASSERT_TRUE(v->ws->Send({{"t", "bye"}}).has_value());
}

// A viewer that is gone by the time its offer is written (it left right after `ready`) is
// ended as every session is: unlisted, and its end in the sessions log.
TEST(Sessions, AViewerGoneBeforeItsOfferIsEndedAndLogged) {
  class Socket final : public host::WSConn {
   public:
    explicit Socket(DeviceKey& key) : key_(key) {}
    void SetReadLimit(size_t) override {}
    Result<std::string> Read(const Context&) override {
      std::lock_guard lock(mu_);
      if (hello_.is_null() || answered_) return Fail("connection closed");
      answered_ = true;
      Json auth = {{"t", "auth"},
                   {"key", key_.Public()},
                   {"sig", key_.Sign(host::AuthPayload(hello_.value("host_id", ""),
                                                       hello_.value("nonce", "")))},
                   {"name", "Laptop"}};
      return auth.dump();
    }
    Result<> Write(std::string_view text, std::chrono::milliseconds) override {
      Json m = Json::parse(text, nullptr, false);
      std::string t = m.is_object() ? m.value("t", "") : "";
      std::lock_guard lock(mu_);
      sent.push_back(t);
      if (t == "hello") hello_ = m;
      if (t == "offer" || t == "bye" || t == "error") return Fail("connection closed");
      return {};
    }
    void Close() override {}
    std::vector<std::string> sent;

   private:
    DeviceKey& key_;
    std::mutex mu_;
    Json hello_;
    bool answered_ = false;
  };
  DeviceKey key;
  TestHost t;
  t.host->addPaired(key.Public(), "Laptop");
  auto ws = std::make_shared<Socket>(key);
  t.host->handleConn(Context(), ws, "127.0.0.1", std::nullopt);
  EXPECT_THAT(ws->sent, ::testing::IsSupersetOf({"hello", "ready", "offer"}));
  EXPECT_TRUE(t.host->registry.snapshot().empty());
  EXPECT_THAT(t.SessionsLog(), ::testing::HasSubstr("Laptop (127.0.0.1) ended: "));
}

}  // namespace
}  // namespace orvane::testing
