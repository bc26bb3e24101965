/*
 * Checks how a host picks its video codec and what Init builds from a config. One test calls
 * videoCapability directly with fake encoder probes. The others take a Host from NewHost, fill in
 * what they need and call Init. RecordingSource takes the place of screen and sound capture, so
 * that subscribing to a stream shows which monitor its start was asked for.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "host/host.h"

namespace orvane::host {
namespace {

TEST(VideoCap, PicksTheCodecThatCanBeEncoded) {
  // Builds a probe that accepts just the listed codecs. The list is captured by value, because the
  // probe is called long after this lambda has returned.
  auto only = [](std::vector<std::string> have) {
    return std::function<bool(const std::string&)>([have](const std::string& c) {
      return std::find(have.begin(), have.end(), c) != have.end();
    });
  };
  const std::string baseline =
      "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e032";
  const std::string high = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032";
  struct Case {
    std::string codec;
    std::function<bool(const std::string&)> ok;
    bool h264_high;
    std::string mime, fmtp;
  };
  // The av1 and hevc rows with only h264 fall back to baseline H.264. A null probe refuses
  // nothing, so hevc stays H265, yet "" and "vp9" still end at H.264. The high flag changes the
  // fmtp of H.264 alone: the hevc row that sets it keeps its usual one.
  const Case cases[] = {
      {"av1", only({"av1", "h264"}), false, "video/AV1", "level-idx=5;profile=0;tier=0"},
      {"av1", only({"h264"}), false, "video/H264", baseline},
      {"hevc", only({"hevc"}), true, "video/H265",
       "level-id=93;profile-id=1;tier-flag=0;tx-mode=SRST"},
      {"hevc", only({"h264"}), false, "video/H264", baseline},
      {"hevc", nullptr, false, "video/H265", "level-id=93;profile-id=1;tier-flag=0;tx-mode=SRST"},
      {"h264", only({"h264"}), true, "video/H264", high},
      {"", nullptr, false, "video/H264", baseline},
      {"vp9", nullptr, false, "video/H264", baseline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("codec " + c.codec + (c.h264_high ? " high" : ""));
    rtc::Capability cap = videoCapability(c.codec, c.ok, c.h264_high);
    EXPECT_EQ(cap.mime, c.mime);
    EXPECT_EQ(cap.clock_rate, 90000u);
    EXPECT_EQ(cap.fmtp, c.fmtp);
  }
}

// Records which monitor each start was for, and ends every instance at once.
class RecordingSource final : public capture::Source {
 public:
  Result<capture::Instance> StartVideo(const proto::Monitor& m, proto::PacketSink) override {
    std::lock_guard lock(mu_);
    video_.push_back(m.ID);
    return Instance();
  }
  Result<capture::Instance> StartAudio(proto::PacketSink) override {
    std::lock_guard lock(mu_);
    ++audio_;
    return Instance();
  }
  std::vector<int> video() {
    std::lock_guard lock(mu_);
    return video_;
  }
  int audio() {
    std::lock_guard lock(mu_);
    return audio_;
  }

 private:
  // The promise is shared with the returned function, so it lives as long as that function does.
  // The future becomes ready when the function runs, which may happen once: a second set_value
  // throws.
  capture::Instance Instance() {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future().share();
    return {[done] { done->set_value(); }, f};
  }
  std::mutex mu_;
  std::vector<int> video_;
  int audio_ = 0;
};

// The monitors stand side by side, at X 0, 1920 and 3840. Init is left to the caller, who can
// first set the probe and the source.
std::shared_ptr<Host> NewHost(std::array<int, 2> ports, std::string codec) {
  auto h = std::make_shared<Host>();
  h->Cfg = std::make_shared<config::Config>();
  h->Cfg->UDPPorts = ports;
  h->Cfg->Codec = std::move(codec);
  for (int i = 0; i < 3; ++i) {
    proto::Monitor m;
    m.ID = i;
    m.W = 1920;
    m.H = 1080;
    m.X = 1920 * i;
    h->Mons.push_back(m);
  }
  return h;
}

TEST(HostInit, MakesEnginesAndOneStreamPerMonitorBoundToTheSource) {
  auto h = NewHost({27810, 27859}, "hevc");
  h->CodecOK = [](const std::string& c) { return c == "h264"; };
  auto src = std::make_shared<RecordingSource>();
  h->Src = src;
  ASSERT_TRUE(h->Init());
  EXPECT_TRUE(h->Notify);
  EXPECT_TRUE(h->Pads);
  EXPECT_EQ(h->media.runMime, "video/H264") << "no HEVC encoder: H.264";
  ASSERT_TRUE(h->media.api && h->media.apiRemote);
  EXPECT_FALSE(h->media.api->remote());
  EXPECT_TRUE(h->media.apiRemote->remote());
  EXPECT_EQ(h->media.api->min_port(), 27810);
  EXPECT_EQ(h->media.api->max_port(), 27859);
  EXPECT_EQ(h->media.api->video().feedback,
            (std::vector<std::string>{"nack", "nack pli", "ccm fir"}));

  ASSERT_EQ(h->media.videos.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(h->media.videos[i]->name(), "mon-" + std::to_string(i));
    EXPECT_EQ(h->media.videos[i]->track()->stream_id(), "mon-" + std::to_string(i));
    EXPECT_EQ(h->media.videos[i]->track()->capability().mime, "video/H264");
  }
  ASSERT_TRUE(h->media.audio);
  EXPECT_EQ(h->media.audio->name(), "audio");
  EXPECT_EQ(h->media.audio->track()->capability().mime, "audio/opus");

  // Subscribing to 2 before 0 shows that each stream keeps its own monitor: the record must be {2,
  // 0}. Monitor 1 has no subscriber and must not start.
  h->media.videos[2]->Sub(+1);
  h->media.videos[0]->Sub(+1);
  h->media.audio->Sub(+1);
  EXPECT_EQ(src->video(), (std::vector<int>{2, 0}));
  EXPECT_EQ(src->audio(), 1);
}

TEST(HostInit, FailsForAPortRangeThatEndsBeforeItStarts) {
  // The end is one below the start, the smallest range that is the wrong way round.
  auto h = NewHost({40000, 39999}, "");
  auto r = h->Init();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("port range"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace orvane::host
