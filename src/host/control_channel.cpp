// The data channels' messages: the control channel (monitors and sound to watch, key frames,
// quality, ping, releasing keys), input events and gamepad state. Each channel of
// proto/channels.h is passed on by its route.
#include <cmath>

#include <nlohmann/json.hpp>

#include "host/host.h"
#include "host/host_clock.h"
#include "host/quality.h"
#include "input/feed.h"
#include "input/handler.h"
#include "pad/state.h"
#include "proto/ctl.h"

namespace orvane::host {

// The channels' size limits are the decoders' own, applied before a message is even copied.
static_assert(proto::kMaxCtlBytes == proto::kMaxCtl);
static_assert(proto::kMaxInputBytes == input::kMaxEventBytes);
static_assert(proto::kMaxPadBytes == pad::kMaxStateBytes);

void Host::onChannel(const std::shared_ptr<Session>& s, const proto::ChannelSpec& spec,
                     rtc::DataChannel& channel, std::string_view data) {
  switch (spec.route) {
    case proto::ChannelRoute::kControl:
      onCtl(s, channel, data);
      return;
    case proto::ChannelRoute::kPad:
      onPad(*s, data);
      return;
    case proto::ChannelRoute::kInput:
      if (s->canKBM()) {
        if (s->feed) s->feed->Push(data);
      } else if (!s->inputRefusalLogged.exchange(true)) {
        logf("session %s: input dropped: %s has no keyboard and mouse rights", s->ID,
             s->DeviceName);
      }
      return;
  }
}

void Host::onCtl(const std::shared_ptr<Session>& s, rtc::DataChannel& channel,
                 std::string_view data) {
  auto m = proto::DecodeCtl(data);
  if (!m) return;
  const auto n = int64_t(media.videos.size());
  if (m->t == "key") {
    for (int64_t p : m->mons)
      if (p >= 0 && p < n) media.keyFrame(int(p));
  } else if (m->t == "sub") {
    std::set<int> want;
    for (int64_t p : m->mons)
      if (p >= 0 && p < n) want.insert(int(p));
    std::optional<bool> sound;
    if (m->audio && media.audio) {
      bool on = *m->audio;
      {
        std::lock_guard cfg_lock(*Cfg);
        if (Cfg->NoAudio) on = false;
      }
      sound = on;
    }
    // The change is decided and counted under the host lock; the encoders start and stop after
    // it is released, so a slow start holds up nobody else's admission or control.
    media.settle(registry.watch(s, want, sound, media));
  } else if (m->t == "ping") {
    OrderedJson pong;
    pong["c"] = m->c;
    pong["h"] = std::round(hostMs() * 1000.0) / 1000.0;
    pong["t"] = "pong";
    (void)channel.Send(pong.dump());
    // The viewer measures from the send on; what happened before it, the host tells.
    std::vector<proto::MonitorAge> ages;
    for (const auto& v : media.videos) {
      stream::Age a = v->pictureAge();
      ages.push_back({a.ms, std::move(a.lowered)});
    }
    (void)channel.Send(proto::EncodeAge(ages));
  } else if (m->t == "quality") {
    if (s->Guest) return;
    Json change = Json::object();
    if (m->kbps > 0) change["bitrate_kbps"] = m->kbps;
    if (m->maxh) change["max_height"] = *m->maxh;
    // Coalesced: a burst of changes saves host.json and restarts the encoders a few times, not
    // once per message, and the last value is the one that stays.
    if (quality) {
      quality->Offer(change, registry.watched(s));
    } else if (applySettings(change)) {
      media.restart(registry.watched(s));
    }
  } else if (m->t == "release") {
    if (s->feed) {
      s->feed->ReleaseAll();
    } else if (s->handler) {
      s->handler->ReleaseAll();
    }
  }
}

void Host::onPad(Session& s, std::string_view data) {
  int slot = 0;
  {
    MutexLock lock(s.pmu);
    slot = s.Pad;
  }
  if (!Pads) return;
  if (auto line = pad::onPad(*Pads, slot, data, padErrors)) logf("%s", *line);
}

}  // namespace orvane::host
