// The host's media: Host::Init and the set-up it makes (defaults, the codec, the two engines and
// one shared stream per monitor plus the sound), and the streams' demand.
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "host/host.h"
#include "host/person.h"
#include "host/quality.h"

namespace orvane::host {

// Turns the configured codec into one video capability, builds two engines from it and makes the
// shared streams that feed them. Host::Init drives this in a fixed order: missing collaborators,
// capability, engines, then streams, since makeStreams takes its tracks from the first engine.
// From then on a stream is addressed by its position, which Media::at looks up for the counting,
// settling, key frame and restart calls; a position without a stream is passed over silently.
rtc::Capability videoCapability(const std::string& codec,
                                const std::function<bool(const std::string&)>& codec_ok,
                                bool h264_high) {
  auto ok = [&](const std::string& c) { return !codec_ok || codec_ok(c); };
  // A refused codec drops straight to H.264, not to the next best: "av1" with no encoder fails
  // this test, and the "hevc" test too because the name differs.
  if (codec == "av1" && ok("av1")) {
    return {"video/AV1", 90000, 0, "level-idx=5;profile=0;tier=0", {}};
  }
  if (codec == "hevc" && ok("hevc")) {
    return {"video/H265", 90000, 0, "level-id=93;profile-id=1;tier-flag=0;tx-mode=SRST", {}};
  }
  return {"video/H264",
          90000,
          0,
          Format("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=%s",
                 h264_high ? "640032" : "42e032"),
          {}};
}

rtc::Capability Host::VideoCap() {
  std::string codec;
  if (Cfg) {
    // The lock covers only the copy, so CodecOK and H264High below run without it.
    std::lock_guard lock(*Cfg);
    codec = Cfg->Codec;
  }
  return videoCapability(codec, CodecOK, H264High && H264High());
}

Result<std::shared_ptr<rtc::Engine>> Host::newAPI(const rtc::Capability& cap, bool remote) {
  std::array<int, 2> ports = config::kDefaultUDPPorts;
  if (Cfg) {
    std::lock_guard lock(*Cfg);
    ports = Cfg->UDPPorts;
  }
  return rtc::Engine::Create({cap, remote, ports});
}

Result<> Host::Init() {
  if (!Notify) Notify = std::make_shared<NopNotifier>();
  if (!Person) Person = NewPersonCheck();
  if (!Pads) Pads = std::make_shared<pad::NoPads>();
  quality = std::make_unique<QualityGate>(
      QualityGate::Hooks{[this](const Json& change) { return checkSettings(change); },
                         [this](const Json& change) { return applySettings(change); },
                         [this](const std::vector<int>& positions) { media.restart(positions); }});

  // Read once, so both engines and runMime agree even if the configured codec changes later.
  rtc::Capability cap = VideoCap();
  media.runMime = cap.mime;
  media.api = ORV_TRY(newAPI(cap, false));
  media.apiRemote = ORV_TRY(newAPI(cap, true));
  return media.makeStreams(Mons, Src);
}

Result<> Media::makeStreams(const std::vector<proto::Monitor>& mons,
                            std::shared_ptr<capture::Source> src) {
  // The starters hold the source, not the Host: the streams live as long as the Host does.
  auto no_source = [] { return Fail("no media source"); };
  videos.clear();
  for (const proto::Monitor& mon : mons) {
    // The name carries the monitor's ID, but lookups go by list order: a first monitor with ID 7
    // is "mon-7" at position 0.
    auto s = ORV_TRY(newVideoStream(
        Format("mon-%d", mon.ID),
        [src, mon, no_source](proto::PacketSink sink, int level) -> Result<capture::Instance> {
          // A missing source fails here, when a stream starts, so Init still succeeds without one.
          if (!src) return no_source();
          return src->StartLowered(mon, level, std::move(sink));
        },
        api->video()));
    videos.push_back(std::move(s));
  }
  audio = ORV_TRY(newStream(
      "audio",
      [src, no_source](proto::PacketSink sink) -> Result<capture::Instance> {
        if (!src) return no_source();
        return src->StartAudio(std::move(sink));
      },
      api->audio()));
  return {};
}

stream* Media::at(int position) const {
  // The sound is tested first because it lives outside videos. Before makeStreams has run, this
  // returns null.
  if (position == kSound) return audio.get();
  if (position < 0 || size_t(position) >= videos.size()) return nullptr;
  return videos[size_t(position)].get();
}

void Media::count(int position, int delta) {
  if (stream* s = at(position)) s->count(delta);
}

void Media::settle(const SessionRegistry::Touched& positions) {
  for (int p : positions) {
    if (stream* s = at(p)) s->settle();
  }
}

void Media::keyFrame(int position) {
  if (stream* s = at(position)) s->KeyFrame();
}

void Media::restart(const std::vector<int>& positions) {
  // A position listed twice is restarted twice.
  for (int p : positions) {
    if (stream* s = at(p)) s->restartNow();
  }
}

}  // namespace orvane::host
