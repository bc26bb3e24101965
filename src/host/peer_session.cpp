// The session layer: a viewer's peer connection with every shared track and the four data
// channels, the control channel, and the single tear-down of a session.
#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "host/host.h"
#include "host/host_clock.h"
#include "input/handler.h"
#include "proto/ctl.h"
#include "rtc/engine.h"

namespace orvane::host {
namespace {

constexpr auto kGatherLocal = std::chrono::seconds(3);
constexpr auto kGatherRelayed = std::chrono::seconds(6);
struct ChannelSpec {
  const char* label;
  rtc::ChannelOptions options;
};
const ChannelSpec kChannels[] = {
    {"ctl", {true, std::nullopt}},
    {"input", {true, std::nullopt}},
    {"mouse", {false, 0}},
    {"pad", {false, 0}},
};

std::vector<proto::IceServer> IceServers(const std::optional<RemoteOptions>& remote) {
  if (!remote) return {};
  return remote->ice_servers;
}

}  // namespace

Result<> Host::startPeer(const Context& ctx, const std::shared_ptr<Session>& s) {
  const bool relayed = s->remote.has_value();
  const std::shared_ptr<rtc::Engine>& engine = relayed ? apiRemote : api;
  if (!engine) return Fail("no WebRTC engine");
  auto pc = ORV_TRY(engine->NewPeerConnection(IceServers(s->remote)));
  s->pc = pc;
  s->handler = std::make_shared<input::Handler>(Inj, Mons);
  s->handler->SetAllowed(s->canKBM());

  // Until the session is listed, every way out closes the peer connection.
  bool listed = false;
  struct Undo {
    Host* h;
    const std::shared_ptr<Session>& s;
    bool& listed;
    bool armed = true;
    ~Undo() {
      if (!armed) return;
      s->pc->Close();
      if (listed) {
        {
          std::lock_guard lock(h->mu);
          auto it = h->sessions.find(s->ID);
          if (it != h->sessions.end() && it->second == s) h->sessions.erase(it);
        }
        h->Notify->Sessions(h->names());
      }
    }
  } undo{this, s, listed};

  for (size_t i = 0; i < videos.size(); ++i) {
    ORV_TRY_WRAP(pc->AddTrack(videos[i]->track()), "add track " + videos[i]->name());
  }
  if (audio) (void)pc->AddTrack(audio->track());  // a session without sound still works

  std::weak_ptr<Session> weak = s;
  for (const auto& spec : kChannels) {
    auto ch = ORV_TRY_WRAP(pc->CreateDataChannel(spec.label, spec.options),
                           std::string("data channel ") + spec.label);
    std::string label = spec.label;
    std::weak_ptr<rtc::DataChannel> weak_ch = ch;
    ch->OnMessage([this, weak, weak_ch, label](std::string data, bool) {
      auto sess = weak.lock();
      if (!sess) return;
      if (label == "ctl") {
        if (auto c = weak_ch.lock()) onCtl(sess, *c, data);
      } else if (label == "pad") {
        onPad(*sess, data);
      } else if (sess->canKBM()) {
        sess->handler->Receive(data);
      }
    });
    s->channels.push_back(std::move(ch));
  }

  pc->OnFeedback([this](int sender, rtc::Feedback) {
    // Senders are numbered in the order the tracks were added: the monitors, then the sound.
    if (sender >= 0 && size_t(sender) < videos.size()) videos[size_t(sender)]->KeyFrame();
  });
  pc->OnStateChange([this, weak](rtc::PeerState state) {
    auto sess = weak.lock();
    if (!sess) return;
    if (state == rtc::PeerState::kFailed || state == rtc::PeerState::kClosed) {
      if (sess->cancel) sess->cancel();
    } else if (state == rtc::PeerState::kConnected) {
      log::Printf("session %s: %s (%s) connected", sess->ID, sess->DeviceName, sess->IP);
    }
  });

  std::string sdp = ORV_TRY_WRAP(pc->CreateOffer(relayed ? kGatherRelayed : kGatherLocal), "offer");

  {
    std::lock_guard lock(mu);
    sessions[s->ID] = s;
    listed = true;
    // The gamepad slot is taken here, where the session becomes live under the host lock, so
    // two viewers admitted during the same gathering wait never share one.
    if (!s->Guest) {
      int pad = 0;
      {
        std::lock_guard plock(s->pmu);
        pad = s->Pad;
      }
      if (pad <= 0 || padTaken(pad, s->ID)) pad = freePadLocked(s->ID);
      std::lock_guard plock(s->pmu);
      s->Pad = pad;
    }
  }
  Notify->Sessions(names());

  proto::Msg ready;
  ready.T = "ready";
  ready.Monitors = Mons;
  ready.Session = s->ID;
  {
    std::lock_guard lock(s->pmu);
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

void Host::onCtl(const std::shared_ptr<Session>& s, rtc::DataChannel& channel,
                 std::string_view data) {
  auto m = proto::DecodeCtl(data);
  if (!m) return;
  const auto n = int64_t(videos.size());
  if (m->t == "key") {
    for (int64_t p : m->mons)
      if (p >= 0 && p < n) videos[size_t(p)]->KeyFrame();
  } else if (m->t == "sub") {
    std::set<int> want;
    for (int64_t p : m->mons)
      if (p >= 0 && p < n) want.insert(int(p));
    std::lock_guard lock(mu);
    if (s->closed) return;  // ended meanwhile: its demand was already given back
    for (int p : s->subs)
      if (!want.count(p)) videos[size_t(p)]->Sub(-1);
    for (int p : want)
      if (!s->subs.count(p)) videos[size_t(p)]->Sub(+1);
    s->subs = std::move(want);
    if (m->audio && audio) {
      bool on = *m->audio;
      {
        std::lock_guard cfg_lock(*Cfg);
        if (Cfg->NoAudio) on = false;
      }
      if (on != s->audioOn) {
        s->audioOn = on;
        audio->Sub(on ? +1 : -1);
      }
    }
  } else if (m->t == "ping") {
    OrderedJson pong;
    pong["c"] = m->c;
    pong["h"] = std::round(hostMs() * 1000.0) / 1000.0;
    pong["t"] = "pong";
    (void)channel.Send(pong.dump());
  } else if (m->t == "quality") {
    if (s->Guest) return;
    Json change = Json::object();
    if (m->kbps > 0) change["bitrate_kbps"] = m->kbps;
    if (m->maxh) change["max_height"] = *m->maxh;
    if (auto applied = applySettings(change); !applied) return;
    std::vector<int> watched;
    {
      std::lock_guard lock(mu);
      watched.assign(s->subs.begin(), s->subs.end());
    }
    for (int p : watched) videos[size_t(p)]->restartNow();
  } else if (m->t == "release") {
    if (s->handler) s->handler->ReleaseAll();
  }
}

void Host::onPad(Session& s, std::string_view data) {
  int slot = 0;
  {
    std::lock_guard lock(s.pmu);
    slot = s.Pad;
  }
  if (!Pads) return;
  if (auto line = pad::onPad(*Pads, slot, data, padErrors)) logf("%s", *line);
}

void Host::endSession(const std::shared_ptr<Session>& s, const std::string& reason) {
  std::call_once(s->closeOnce, [&] {
    {
      std::lock_guard lock(mu);
      s->closed = true;
      auto it = sessions.find(s->ID);
      if (it != sessions.end() && it->second == s) sessions.erase(it);
      for (int p : s->subs) videos[size_t(p)]->Sub(-1);
      s->subs.clear();
      if (s->audioOn && audio) audio->Sub(-1);
      s->audioOn = false;
    }
    // Everything the viewer holds is released once, and nothing it sends later is injected.
    if (s->handler) s->handler->Close();
    int pad = 0;
    {
      std::lock_guard lock(s->pmu);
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

void Host::EndAll(const std::string& reason) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, s] : sessions) live.push_back(s);
  }
  for (const auto& s : live) endSession(s, reason);
  Pair.Cancel();
  Notify->Sessions(names());
}

void Host::broadcastRoster() {
  std::vector<std::shared_ptr<Session>> snapshot;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, s] : sessions) snapshot.push_back(s);
  }
  std::stable_sort(snapshot.begin(), snapshot.end(),
                   [](const auto& a, const auto& b) { return a->Started < b->Started; });
  for (const auto& r : snapshot) {
    proto::Msg m;
    m.T = "roster";
    for (const auto& other : snapshot) {
      proto::RosterEntry e;
      std::lock_guard lock(other->pmu);
      e.Name = other->DeviceName;
      e.Email = other->Email;
      e.Guest = other->Guest;
      e.Perm = other->permString();
      e.Pad = other->Pad;
      e.You = other == r;
      m.Roster.push_back(std::move(e));
    }
    if (auto sent = r->send(Context(), m); !sent) {
      log::Printf("roster to %s: %v", r->ID, sent.error());
    }
  }
}

}  // namespace orvane::host
