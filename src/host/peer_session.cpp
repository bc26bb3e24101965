// The session layer: a viewer's peer connection with every shared track and the data channels,
// and the single tear-down of a session.
#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "host/host.h"
#include "host/host_clock.h"
#include "input/feed.h"
#include "input/handler.h"
#include "proto/ctl.h"
#include "rtc/engine.h"

namespace orvane::host {
namespace {

constexpr auto kGatherLocal = std::chrono::seconds(3);
constexpr auto kGatherRelayed = std::chrono::seconds(6);

std::vector<proto::IceServer> IceServers(const std::optional<RemoteOptions>& remote) {
  if (!remote) return {};
  return remote->ice_servers;
}

}  // namespace

Result<> Host::startPeer(const Context& ctx, const std::shared_ptr<Session>& s) {
  const bool relayed = s->remote.has_value();
  const std::shared_ptr<rtc::Engine>& engine = relayed ? media.apiRemote : media.api;
  if (!engine) return Fail("no WebRTC engine");
  auto pc = ORV_TRY(engine->NewPeerConnection(IceServers(s->remote)));
  s->pc = pc;
  s->handler = std::make_shared<input::Handler>(Inj, Mons);
  s->handler->SetAllowed(s->canKBM());
  s->feed = std::make_shared<input::Feed>(s->handler);

  // Until the session is listed, every way out closes the peer connection. Once it is listed
  // (the viewer is told `ready` next), a way out ends it as every session ends: its slot and pad
  // given back, its end in the sessions log.
  bool listed = false;
  struct Undo {
    Host* h;
    const std::shared_ptr<Session>& s;
    bool& listed;
    bool armed = true;
    ~Undo() {
      if (!armed) return;
      if (listed) {
        h->endSession(s, "closed");
        return;
      }
      s->pc->Close();
      s->feed->Close();
    }
  } undo{this, s, listed};

  const auto& videos = media.videos;
  for (size_t i = 0; i < videos.size(); ++i) {
    ORV_TRY_WRAP(pc->AddTrack(videos[i]->track()), "add track " + videos[i]->name());
  }
  if (media.audio) (void)pc->AddTrack(media.audio->track());  // a session without sound works

  std::weak_ptr<Session> weak = s;
  for (const proto::ChannelSpec& spec : proto::kChannels) {
    std::string label(spec.label);
    auto ch = ORV_TRY_WRAP(
        pc->CreateDataChannel(label, rtc::ChannelOptions{spec.ordered, spec.max_retransmits,
                                                         spec.max_message, spec.max_waiting}),
        "data channel " + label);
    std::weak_ptr<rtc::DataChannel> weak_ch = ch;
    ch->OnMessage([this, weak, weak_ch, &spec](std::string data, bool) {
      auto sess = weak.lock();
      auto c = weak_ch.lock();
      if (sess && c) onChannel(sess, spec, *c, data);
    });
    s->channels.push_back(std::move(ch));
  }

  pc->OnFeedback([this](int sender, rtc::Feedback) {
    // Senders are numbered in the order the tracks were added: the monitors, then the sound.
    if (sender >= 0 && size_t(sender) < media.videos.size()) media.keyFrame(sender);
  });
  pc->OnStateChange([weak](rtc::PeerState state) {
    auto sess = weak.lock();
    if (!sess) return;
    if (state == rtc::PeerState::kFailed || state == rtc::PeerState::kClosed) {
      if (sess->cancel) sess->cancel();
    } else if (state == rtc::PeerState::kConnected) {
      log::Printf("session %s: %s (%s) connected", sess->ID, sess->DeviceName, sess->IP);
    }
  });

  std::string sdp = ORV_TRY_WRAP(pc->CreateOffer(relayed ? kGatherRelayed : kGatherLocal), "offer");

  registry.add(s, padsReady());
  listed = true;
  Notify->Sessions(names());

  proto::Msg ready;
  ready.T = "ready";
  ready.Monitors = Mons;
  ready.Session = s->ID;
  {
    MutexLock lock(s->pmu);
    ready.Perm = s->permString();
  }
  {
    std::lock_guard lock(*Cfg);
    ready.Host = Cfg->Name;
    ready.Start = Cfg->StartMon;
  }
  (void)s->send(ctx, ready);

  proto::Msg offer;
  offer.T = "offer";
  offer.SDP = sdp;
  ORV_TRY_WRAP(s->send(ctx, offer), "send offer");
  undo.armed = false;
  broadcastRoster();
  return {};
}

Result<> Host::setAnswer(const std::shared_ptr<Session>& s, const std::string& sdp) {
  if (!s->pc) return Fail("no peer connection");
  return s->pc->SetAnswer(sdp);
}

void Host::endSession(const std::shared_ptr<Session>& s, const std::string& reason) {
  std::call_once(s->closeOnce, [&] {
    // Unlisted and its demand counted off under the host lock; the encoders it alone watched
    // stop after that lock is released.
    media.settle(registry.remove(s, media));
    // Everything the viewer holds is released once, and nothing it sends later is injected.
    if (s->feed) s->feed->Close();
    if (s->handler) s->handler->Close();
    int pad = 0;
    {
      MutexLock lock(s->pmu);
      pad = s->Pad;
    }
    if (pad > 0 && Pads) Pads->Unplug(pad);
    proto::Msg bye;
    bye.T = "bye";
    bye.Error = reason;
    (void)s->send(Context(), bye);
    if (s->pc) s->pc->Close();
    if (s->cancel) s->cancel();
    auto lasted = std::chrono::duration_cast<std::chrono::nanoseconds>(Now() - s->Started);
    logf("session %s: %s (%s) ended: %s, %v", s->ID, s->DeviceName, s->IP, reason,
         RoundSeconds(lasted));
    Notify->Sessions(names());
    broadcastRoster();
  });
}

}  // namespace orvane::host
