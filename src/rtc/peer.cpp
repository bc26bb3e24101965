// The webrtcbin peer connection. Every GStreamer handler here runs on a GStreamer thread
// (webrtcbinN:pc, the ICE agent's context, streaming threads): it copies what it got and posts
// it to the connection's strand, and never blocks or calls the user.
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/sdp/sdp.h>
#include <nice/agent.h>

#include <cstring>
#include <random>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "rtc/addresses.h"
#include "rtc/engine.h"
#include "rtc/peer_impl.h"
#include "rtc/rtp_copy.h"
#include "rtc/sctp_stop.h"
#include "rtc/sdp.h"
#include "rtc/strand.h"
#include "rtc/transport_feedback.h"

namespace orvane::rtc {
namespace {

using namespace std::chrono_literals;

// How long a negotiation step of webrtcbin may take before we give up on it.
constexpr auto kPromiseLimit = 10s;

// A session whose ICE agent could bind no port of the range.
constexpr const char* kNoPort = "no free UDP port for this session";

uint32_t RandomSSRC() {
  thread_local std::mt19937 rng{std::random_device{}()};
  uint32_t v = 0;
  while (v == 0) v = rng();
  return v;
}

// The encoding name webrtcbin and the SDP use for a media type.
std::string EncodingName(const std::string& mime) {
  std::string sub = mime.substr(mime.find('/') + 1);
  for (auto& c : sub) c = char(std::toupper(static_cast<unsigned char>(c)));
  return sub;
}

// The caps that make the offer's lines for one sender: codec, format parameters, feedback, the
// SSRC to announce and the transport-wide sequence extension.
GstCaps* SenderCaps(const Capability& cap, uint8_t pt, uint32_t ssrc) {
  bool video = IsVideo(cap);
  GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING,
                                      video ? "video" : "audio", "encoding-name", G_TYPE_STRING,
                                      EncodingName(cap.mime).c_str(), "clock-rate", G_TYPE_INT,
                                      int(cap.clock_rate), "payload", G_TYPE_INT, int(pt), nullptr);
  GstStructure* s = gst_caps_get_structure(caps, 0);
  if (!video && cap.channels > 0) {
    gst_structure_set(s, "encoding-params", G_TYPE_STRING, std::to_string(cap.channels).c_str(),
                      nullptr);
  }
  size_t at = 0;
  while (at < cap.fmtp.size()) {
    size_t end = cap.fmtp.find(';', at);
    if (end == std::string::npos) end = cap.fmtp.size();
    std::string kv = cap.fmtp.substr(at, end - at);
    size_t eq = kv.find('=');
    if (eq != std::string::npos && eq > 0) {
      gst_structure_set(s, kv.substr(0, eq).c_str(), G_TYPE_STRING, kv.substr(eq + 1).c_str(),
                        nullptr);
    }
    at = end + 1;
  }
  gst_structure_set(s, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  for (const auto& fb : cap.feedback) {
    std::string name = "rtcp-fb-" + fb;
    for (auto& c : name) c = c == ' ' ? '-' : c;
    gst_structure_set(s, name.c_str(), G_TYPE_BOOLEAN, TRUE, nullptr);
  }
  gst_structure_set(s, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE, nullptr);
  gst_structure_set(s, ("extmap-" + std::to_string(kTransportCCExtensionID)).c_str(), G_TYPE_STRING,
                    kTransportCCExtensionURI, nullptr);
  return caps;
}

// "stun:host:port" -> "stun://host:port"; "turn:host:port?q" with credentials ->
// "turn://user:pass@host:port?q" (user and password escaped). None for other schemes.
std::string IceURI(const std::string& url, const IceServer& server, bool* turn) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return {};
  std::string scheme = url.substr(0, colon), rest = url.substr(colon + 1);
  while (rest.starts_with("/")) rest.erase(0, 1);
  if (scheme == "stun") {
    *turn = false;
    return "stun://" + rest;
  }
  if (scheme == "turn" || scheme == "turns") {
    *turn = true;
    auto esc = [](const std::string& v) {
      char* e = g_uri_escape_string(v.c_str(), nullptr, FALSE);
      std::string out = e;
      g_free(e);
      return out;
    };
    return scheme + "://" + esc(server.username) + ":" + esc(server.credential) + "@" + rest;
  }
  return {};
}

}  // namespace

std::string_view StateName(PeerState s) {
  switch (s) {
    case PeerState::kNew:
      return "new";
    case PeerState::kConnecting:
      return "connecting";
    case PeerState::kConnected:
      return "connected";
    case PeerState::kDisconnected:
      return "disconnected";
    case PeerState::kFailed:
      return "failed";
    case PeerState::kClosed:
      return "closed";
  }
  return "unknown";
}

// ---- the pads that carry a shared track's copies into webrtcbin (the sink: send_sink.cpp) ----

GstPad* NewSenderPad(const std::string& name, GstCaps* caps) {
  GstPad* pad = gst_pad_new(name.c_str(), GST_PAD_SRC);
  gst_pad_set_element_private(pad, caps);  // the pad holds the caller's reference
  gst_pad_set_query_function(
      pad, +[](GstPad* self, GstObject* parent, GstQuery* query) -> gboolean {
        auto* own = static_cast<GstCaps*>(gst_pad_get_element_private(self));
        if (GST_QUERY_TYPE(query) == GST_QUERY_CAPS) {
          GstCaps* filter = nullptr;
          gst_query_parse_caps(query, &filter);
          GstCaps* res = filter ? gst_caps_intersect_full(filter, own, GST_CAPS_INTERSECT_FIRST)
                                : gst_caps_ref(own);
          gst_query_set_caps_result(query, res);
          gst_caps_unref(res);
          return TRUE;
        }
        return gst_pad_query_default(self, parent, query);
      });
  gst_pad_set_active(pad, TRUE);
  GstEvent* start = gst_event_new_stream_start(name.c_str());
  gst_event_set_group_id(start, gst_util_group_id_next());
  gst_pad_store_sticky_event(pad, start);
  gst_event_unref(start);
  // The stream's caps as they flow name no transport-wide extension, while the caps that make
  // the offer (the query above, the transceiver's preferences) do. Each copy already carries our
  // number; an extension in the flowing caps would have the RTP funnel number every packet
  // again, and the RTP session a third time, copying each packet to do so. A retransmission thus
  // repeats the number of the packet it replaces, which the viewer never received.
  GstCaps* flowing = gst_caps_copy(caps);
  gst_structure_remove_field(gst_caps_get_structure(flowing, 0),
                             ("extmap-" + std::to_string(kTransportCCExtensionID)).c_str());
  GstEvent* caps_event = gst_event_new_caps(flowing);
  gst_caps_unref(flowing);
  gst_pad_store_sticky_event(pad, caps_event);
  gst_event_unref(caps_event);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  GstEvent* seg = gst_event_new_segment(&segment);
  gst_pad_store_sticky_event(pad, seg);
  gst_event_unref(seg);
  return pad;
}

// ---- data channels ----

ChannelImpl::ChannelImpl(std::shared_ptr<Strand> strand, GstWebRTCDataChannel* ch,
                         std::string label, ChannelOptions opts)
    : strand_(std::move(strand)), ch_(ch), label_(std::move(label)), opts_(opts) {}

ChannelImpl::~ChannelImpl() {
  g_signal_handlers_disconnect_by_data(ch_, this);
  g_object_unref(ch_);
}

void ChannelImpl::Clear() {
  std::function<void()> open, close;
  std::function<void(std::string, bool)> message;
  std::lock_guard lock(mu_);
  open = std::move(on_open_);
  close = std::move(on_close_);
  message = std::move(on_message_);
  // Destroyed after the lock is released, in reverse order of declaration.
}

void ChannelImpl::OnOpen(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_open_ = std::move(fn);
}
void ChannelImpl::OnClose(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_close_ = std::move(fn);
}
void ChannelImpl::OnMessage(std::function<void(std::string, bool)> fn) {
  std::lock_guard lock(mu_);
  on_message_ = std::move(fn);
}

ChannelCounts ChannelImpl::counts() const {
  return {received_.load(), oversized_.load(), overflow_.load()};
}

void ChannelImpl::Stop() { strand_->Close(); }

bool ChannelImpl::Admit(size_t n) {
  ++received_;
  if (opts_.max_message && n > opts_.max_message) {
    ++oversized_;
    return false;
  }
  if (opts_.max_waiting && waiting_.load() >= opts_.max_waiting) {
    ++overflow_;
    return false;
  }
  ++waiting_;
  return true;
}

Result<> ChannelImpl::Send(std::string_view text) {
  GstWebRTCDataChannelState st;
  g_object_get(ch_, "ready-state", &st, nullptr);
  if (st != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return Errorf("channel %s is not open", label_);
  std::string copy(text);
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(ch_, copy.c_str(), &err)) {
    std::string msg = err ? err->message : "send failed";
    if (err) g_error_free(err);
    return Errorf("channel %s: %s", label_, msg);
  }
  return {};
}

void ChannelImpl::Connect() {
  g_signal_connect(ch_, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer self) {
                     static_cast<ChannelImpl*>(self)->Event(kOpen, {}, false);
                   }),
                   this);
  g_signal_connect(ch_, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer self) {
                     static_cast<ChannelImpl*>(self)->Event(kClose, {}, false);
                   }),
                   this);
  // The viewer going away shows first as a channel error (the SCTP association breaks).
  g_signal_connect(ch_, "on-error", G_CALLBACK(+[](GstWebRTCDataChannel*, GError*, gpointer self) {
                     static_cast<ChannelImpl*>(self)->Event(kClose, {}, false);
                   }),
                   this);
  g_signal_connect(ch_, "on-message-string",
                   G_CALLBACK(+[](GstWebRTCDataChannel*, const gchar* s, gpointer p) {
                     auto* self = static_cast<ChannelImpl*>(p);
                     size_t n = s ? std::strlen(s) : 0;
                     if (self->Admit(n)) self->Event(kMessage, std::string(s ? s : "", n), false);
                   }),
                   this);
  g_signal_connect(ch_, "on-message-data",
                   G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer p) {
                     auto* self = static_cast<ChannelImpl*>(p);
                     gsize n = 0;
                     const char* d = b ? static_cast<const char*>(g_bytes_get_data(b, &n)) : "";
                     if (self->Admit(n)) self->Event(kMessage, std::string(d ? d : "", n), true);
                   }),
                   this);
}

void ChannelImpl::Event(Kind kind, std::string data, bool binary) {
  // Open and close are reported once each; the channel object stays alive in the connection
  // until it is torn down, after the strand stopped running anything.
  strand_->Post([this, kind, data = std::move(data), binary]() mutable {
    if (kind == kMessage) --waiting_;
    std::function<void()> simple;
    std::function<void(std::string, bool)> message;
    {
      std::lock_guard lock(mu_);
      if (kind == kOpen) {
        if (opened_) return;
        opened_ = true;
        simple = on_open_;
      } else if (kind == kClose) {
        if (closed_) return;
        closed_ = true;
        simple = on_close_;
      } else {
        message = on_message_;
      }
    }
    if (simple) simple();
    if (message) message(std::move(data), binary);
  });
}

// ---- the connection ----

Result<std::shared_ptr<PeerConnection>> NewPeer(Engine& engine, Pool& pool, Pool& media,
                                                const std::vector<IceServer>& servers) {
  auto peer = std::shared_ptr<PeerImpl>(new PeerImpl(engine, pool, media, pool.NewStrand()));
  ORV_TRY(peer->Build(servers));
  return std::shared_ptr<PeerConnection>(std::move(peer));
}

PeerImpl::PeerImpl(Engine& engine, Pool& pool, Pool& media, std::shared_ptr<Strand> strand)
    : engine_(engine),
      pool_(pool),
      media_(media),
      strand_(std::move(strand)),
      link_(std::make_shared<SinkLink>()) {}

PeerImpl::~PeerImpl() {
  Close();
  channels_.clear();
  senders_.clear();
  for (GstCaps* c : caps_) gst_caps_unref(c);
  if (rtp_session_) g_object_unref(rtp_session_);
  if (webrtc_) gst_object_unref(webrtc_);
  if (pipeline_) gst_object_unref(pipeline_);
  // The connection's whole stack has just been freed, megabytes spread over the heaps.
  process::ReturnFreeMemory();
}

Result<> PeerImpl::Build(const std::vector<IceServer>& servers) {
  pipeline_ = gst_pipeline_new(nullptr);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!webrtc) return Fail("no webrtcbin element (gstreamer1.0-plugins-bad, gstreamer1.0-nice)");
  webrtc_ = GST_ELEMENT(gst_object_ref(webrtc));
  gst_bin_add(GST_BIN(pipeline_), webrtc);  // takes the floating reference
  // One transport for everything: one port per session.
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  GObject* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  if (!ice) return Fail("webrtcbin without an ICE agent");
  // UDP only; TCP candidates would take ports of their own.
  g_object_set(ice, "ice-tcp", FALSE, nullptr);
  if (engine_.min_port() || engine_.max_port()) {
    g_object_set(ice, "min-rtp-port", guint(engine_.min_port()), "max-rtp-port",
                 guint(engine_.max_port()), nullptr);
  }
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  g_object_unref(ice);
  if (!agent) return Fail("webrtcbin without a libnice agent");
  // No UPnP port mappings (and no SSDP multicast on the network); gather only the addresses
  // this engine allows, so nothing else is ever offered. libnice takes the whole list as
  // given, loopback included, and falls back to every interface only when it is empty.
  g_object_set(agent, "upnp", FALSE, nullptr);
  // A viewer that vanishes (browser killed, network gone) sends no goodbye: keepalives that
  // expect an answer let the connection fail once the viewer stops answering.
  g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
  std::vector<IP> allowed, sources;
  for (const IP& ip : LocalIPv4()) {
    if (engine_.AllowAddress(ip)) allowed.push_back(ip);
  }
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto to = IceServerHost(url);
      if (!to) continue;
      if (auto from = lan::SourceToward(to->first, to->second)) sources.push_back(*from);
    }
  }
  int added = 0;
  for (const IP& ip : TowardServers(allowed, sources)) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (nice_address_set_from_string(&addr, ip.String().c_str()) &&
        nice_agent_add_local_address(agent, &addr)) {
      ++added;
    }
  }
  g_object_unref(agent);
  if (added == 0) return Fail("no local address for ICE candidates");

  bool have_stun = false;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      bool turn = false;
      std::string uri = IceURI(url, server, &turn);
      if (uri.empty()) continue;
      if (!turn && !have_stun) {
        g_object_set(webrtc_, "stun-server", uri.c_str(), nullptr);
        have_stun = true;
      } else if (turn) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", uri.c_str(), &ok);
      }
    }
  }

  // Every message ends here. A sync handler that drops a message owns it and must unref it: a
  // dropped message left alive holds its element, and through it the whole pipeline, the ICE
  // agent with its thread and sockets, and the bus. The handler stays as long as the bus (no
  // message then waits in a queue that nobody reads); what it reaches is a holder the bus owns,
  // never this connection, which may be gone when the pipeline's last messages come.
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  gst_bus_set_sync_handler(
      bus,
      +[](GstBus*, GstMessage* msg, gpointer data) -> GstBusSyncReply {
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
          // The viewer closing shows as an error of the SCTP encoder before any state change.
          auto* to = static_cast<StateReport*>(data);
          Report(to->link, to->strand, to->peer, PeerState::kFailed);
        }
        gst_message_unref(msg);
        return GST_BUS_DROP;
      },
      new StateReport{link_, strand_, this},
      +[](gpointer data) { delete static_cast<StateReport*>(data); });
  gst_object_unref(bus);

  g_signal_connect(webrtc_, "notify::connection-state",
                   G_CALLBACK(+[](GstElement* w, GParamSpec*, gpointer self) {
                     GstWebRTCPeerConnectionState st;
                     g_object_get(w, "connection-state", &st, nullptr);
                     static_cast<PeerImpl*>(self)->SetState(PeerState(int(st)));
                   }),
                   this);
  g_signal_connect(webrtc_, "notify::ice-gathering-state",
                   G_CALLBACK(+[](GstElement* w, GParamSpec*, gpointer self) {
                     GstWebRTCICEGatheringState st;
                     g_object_get(w, "ice-gathering-state", &st, nullptr);
                     if (st == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
                       static_cast<PeerImpl*>(self)->Gathered();
                     }
                   }),
                   this);

  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return Fail("start the webrtc pipeline");
  }
  return {};
}

Result<int> PeerImpl::AddTrack(std::shared_ptr<SharedTrack> track) {
  if (closed_) return Fail("peer connection closed");
  const Capability& reg = track->video() ? engine_.video() : engine_.audio();
  if (!EqualFold(reg.mime, track->capability().mime)) {
    return Errorf("track %s: codec %s is not registered", track->id(), track->capability().mime);
  }
  uint8_t pt = PayloadType(reg);
  uint32_t ssrc = RandomSSRC();

  GstCaps* caps = SenderCaps(reg, pt, ssrc);
  GstPad* out = NewSenderPad(track->id(), caps);
  GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
  if (!sink) {
    gst_object_unref(out);
    gst_caps_unref(caps);
    return Fail("no webrtcbin sink pad");
  }
  g_object_set(sink, "msid", track->stream_id().c_str(), nullptr);
  GstPadLinkReturn linked = gst_pad_link(out, sink);
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sink, "transceiver", &trans, nullptr);
  gst_object_unref(sink);
  if (linked != GST_PAD_LINK_OK || !trans) {
    if (trans) gst_object_unref(trans);
    gst_object_unref(out);
    gst_caps_unref(caps);
    return Errorf("track %s: link to webrtcbin", track->id());
  }
  g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
               "codec-preferences", caps, nullptr);
  // Retransmission on NACK for video; webrtcbin offers it as its own format (97, apt=96).
  if (track->video()) g_object_set(trans, "do-nack", TRUE, nullptr);
  gst_object_unref(trans);
  caps_.push_back(caps);

  if (!media_strand_) media_strand_ = media_.NewStrand();
  auto sink_obj = std::make_shared<SendSink>(
      out, gst_element_get_clock(pipeline_), gst_element_get_base_time(pipeline_),
      CopyParams{ssrc, pt, kTransportCCExtensionID}, track->video(), link_, media_strand_);
  int index = int(senders_.size());
  senders_.push_back({track, sink_obj, ssrc, track->video()});
  track->Attach(sink_obj);
  return index;
}

Result<std::shared_ptr<DataChannel>> PeerImpl::CreateDataChannel(const std::string& label,
                                                                 const ChannelOptions& opts) {
  if (closed_) return Fail("peer connection closed");
  GstStructure* init = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN,
                                         gboolean(opts.ordered), nullptr);
  if (opts.max_retransmits) {
    gst_structure_set(init, "max-retransmits", G_TYPE_INT, *opts.max_retransmits, nullptr);
  }
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), init, &ch);
  gst_structure_free(init);
  if (!ch) return Errorf("create data channel %s", label);
  auto channel = std::make_shared<ChannelImpl>(pool_.NewStrand(), ch, label, opts);
  channel->Connect();
  channels_.push_back(channel);
  return std::shared_ptr<DataChannel>(channel);
}

void PeerImpl::OnStateChange(std::function<void(PeerState)> fn) {
  std::lock_guard lock(mu_);
  on_state_ = std::move(fn);
}

void PeerImpl::OnFeedback(std::function<void(int, Feedback)> fn) {
  std::lock_guard lock(mu_);
  on_feedback_ = std::move(fn);
}

PeerState PeerImpl::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

FeedbackCounts PeerImpl::counts() const {
  return {pli_.load(), fir_.load(),         nack_.load(), link_->transport_cc.load(),
          rr_.load(),  session_twcc_.load()};
}

SendCounts PeerImpl::sendCounts() const {
  SendCounts c{link_->lists.load(),     link_->rtp_in_lists.load(),
               link_->rtp_alone.load(), link_->short_path.load(),
               history_sized_,          0};
  for (const auto& s : senders_) c.dropped += s.sink->dropped();
  c.renumbered = FunnelNamesTransportSeq();
  return c;
}

void PeerImpl::SetState(PeerState st) { Report(link_, strand_, this, st); }

void PeerImpl::Report(const std::shared_ptr<SinkLink>& link, const std::shared_ptr<Strand>& strand,
                      PeerImpl* peer, PeerState st) {
  // Media flows only while the connection is up; before that webrtcbin would only queue it.
  if (st == PeerState::kConnected) link->sending = true;
  if (st == PeerState::kFailed || st == PeerState::kClosed) link->sending = false;
  // Runs only while the strand is open, that is while the connection lives.
  strand->Post([peer, st] {
    std::function<void(PeerState)> fn;
    {
      std::lock_guard lock(peer->mu_);
      if (peer->state_ == st || peer->state_ == PeerState::kClosed) return;
      // After a failure only a close is news.
      if (peer->state_ == PeerState::kFailed && st != PeerState::kClosed) return;
      peer->state_ = st;
      fn = peer->on_state_;
    }
    if (fn) fn(st);
  });
}

void PeerImpl::Gathered() {
  {
    std::lock_guard lock(wait_mu_);
    gathered_ = true;
  }
  wait_cv_.notify_all();
}

// A negotiation step: the promise's change function runs on webrtcbin's thread (or on ours when
// we interrupt it) and only marks it done and wakes the waiter.
struct PeerImpl::Step {
  PeerImpl* peer;
  bool done = false;  // guarded by peer->wait_mu_
  GstPromise* promise = nullptr;
};

PeerImpl::Step* PeerImpl::NewStep() {
  auto* step = new Step{this};
  step->promise = gst_promise_new_with_change_func(
      +[](GstPromise*, gpointer data) {
        auto* st = static_cast<Step*>(data);
        {
          std::lock_guard lock(st->peer->wait_mu_);
          st->done = true;
        }
        st->peer->wait_cv_.notify_all();
      },
      step, +[](gpointer data) { delete static_cast<Step*>(data); });
  return step;
}

Result<GstStructure*> PeerImpl::Await(Step* step, const char* what) {
  GstPromise* promise = step->promise;
  std::unique_lock lock(wait_mu_);
  wait_cv_.wait_for(lock, kPromiseLimit, [&] { return step->done || closed_; });
  bool done = step->done;
  lock.unlock();
  Result<GstStructure*> out = nullptr;
  if (!done) {
    gst_promise_interrupt(promise);
    out = Errorf("%s: %s", what, closed_ ? "peer connection closed" : "no answer from webrtcbin");
  } else if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    out = Errorf("%s: interrupted", what);
  } else if (const GstStructure* reply = gst_promise_get_reply(promise);
             reply && gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    out = Errorf("%s: %s", what, err ? err->message : "failed");
    if (err) g_error_free(err);
  } else if (reply) {
    out = gst_structure_copy(reply);
  }
  gst_promise_unref(promise);  // frees the step
  return out;
}

Result<std::string> PeerImpl::CreateOffer(std::chrono::milliseconds gather_wait) {
  if (closed_) return Fail("peer connection closed");
  Step* step = NewStep();
  g_signal_emit_by_name(webrtc_, "create-offer", nullptr, step->promise);
  auto reply = Await(step, "create offer");
  if (!reply) return Fail(reply.error());
  GstWebRTCSessionDescription* offer = nullptr;
  if (*reply) {
    gst_structure_get(*reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_structure_free(*reply);
  }
  if (!offer) return Fail("create offer: no offer");

  step = NewStep();
  g_signal_emit_by_name(webrtc_, "set-local-description", offer, step->promise);
  gst_webrtc_session_description_free(offer);
  reply = Await(step, "set local description");
  if (!reply) return Fail(reply.error());
  if (*reply) gst_structure_free(*reply);
  if (!HostCandidate()) return Fail(kNoPort);

  WatchFeedback();

  {
    std::unique_lock lock(wait_mu_);
    wait_cv_.wait_for(lock, gather_wait, [&] { return gathered_ || closed_; });
  }
  if (closed_) return Fail("peer connection closed");
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(webrtc_, "local-description", &local, nullptr);
  if (!local) return Fail("no local description");
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string sdp = text;
  g_free(text);
  gst_webrtc_session_description_free(local);
  std::vector<TrackName> names;
  for (const auto& s : senders_) names.push_back({s.track->stream_id(), s.track->id()});
  sdp = NameTracks(sdp, names);
  return FilterCandidates(sdp, [this](const IP& ip) { return engine_.AllowAddress(ip); });
}

Result<> PeerImpl::SetAnswer(const std::string& sdp) {
  if (closed_) return Fail("peer connection closed");
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), guint(sdp.size()),
                                   msg) != GST_SDP_OK ||
      gst_sdp_message_medias_len(msg) == 0) {
    gst_sdp_message_free(msg);
    return Fail("answer does not parse");
  }
  GstWebRTCSessionDescription* answer =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  Step* step = NewStep();
  g_signal_emit_by_name(webrtc_, "set-remote-description", answer, step->promise);
  gst_webrtc_session_description_free(answer);
  auto reply = Await(step, "set remote description");
  if (!reply) return Fail(reply.error());
  if (*reply) gst_structure_free(*reply);
  WatchFeedback();
  TuneSendPath();
  return {};
}

bool PeerImpl::HostCandidate() {
  // Setting the local description starts gathering, and libnice binds the host candidates'
  // sockets right there. When every port of the range is taken it binds none and reports
  // nothing: the gathering state stays "gathering" for ever and the offer would go out without
  // a candidate. No host candidate now means none will come.
  GObject* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  if (!ice) return false;
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  g_object_unref(ice);
  if (!agent) return false;
  bool found = false;
  // One ICE stream per transport, numbered from 1; with one bundled transport there is one.
  for (guint stream = 1; stream <= guint(senders_.size() + 2) && !found; ++stream) {
    GSList* cands = nice_agent_get_local_candidates(agent, stream, NICE_COMPONENT_TYPE_RTP);
    for (GSList* c = cands; c; c = c->next) {
      if (static_cast<NiceCandidate*>(c->data)->type == NICE_CANDIDATE_TYPE_HOST) found = true;
    }
    g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  }
  g_object_unref(agent);
  return found;
}

void PeerImpl::WatchFeedback() {
  if (rtp_session_) return;
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
  if (!rtpbin) return;
  GObject* session = nullptr;
  // With one bundled transport every sender is in the first session.
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  if (session) {
    FilterTransportFeedback(rtpbin, [link = link_](int reports) {
      link->transport_cc.fetch_add(uint64_t(reports), std::memory_order_relaxed);
      link->transport_seq.Answered();
    });
  }
  gst_object_unref(rtpbin);
  if (!session) return;
  rtp_session_ = session;
  g_signal_connect(session, "on-feedback-rtcp",
                   G_CALLBACK(+[](GObject*, guint type, guint fbtype, guint, guint media_ssrc,
                                  GstBuffer* fci, gpointer self) {
                     static_cast<PeerImpl*>(self)->OnRtcpFeedback(type, fbtype, media_ssrc, fci);
                   }),
                   this);
  g_signal_connect(session, "on-receiving-rtcp",
                   G_CALLBACK(+[](GObject*, GstBuffer* buf, gpointer self) {
                     static_cast<PeerImpl*>(self)->Receiving(buf);
                   }),
                   this);
}

namespace {

// Packets the retransmission sender keeps for NACK, and for how long. A viewer asks again for a
// lost packet about one round trip after the gap; 200 ms covers round trips up to some 150 ms
// (relayed viewers far away), and a retransmission later than that comes after the frame was
// due anyway. At 8 Mbit/s that is some 170 packets; the count caps it at higher bitrates.
// webrtcbin's own 500 packets were half a second and some 0.6 MB per viewer.
constexpr guint kHistoryPackets = 256;
constexpr guint kHistoryMs = 200;

// Whether an outgoing datagram is an RTP packet (not RTCP, DTLS or SCTP): version 2, and a
// second byte outside RTCP's packet types 192-223.
bool BufferIsRtp(GstBuffer* buf) {
  guint8 head[2];
  return gst_buffer_extract(buf, 0, head, 2) == 2 && (head[0] & 0xc0) == 0x80 &&
         !(head[1] >= 192 && head[1] <= 223) && gst_buffer_get_size(buf) >= 12;
}

}  // namespace

bool PeerImpl::FunnelNamesTransportSeq() const {
  bool named = false;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && std::strcmp(GST_OBJECT_NAME(f), "rtpfunnel") == 0) {
      GstPad* src = gst_element_get_static_pad(e, "src");
      GstCaps* caps = src ? gst_pad_get_current_caps(src) : nullptr;
      for (guint i = 0; caps && i < gst_caps_get_size(caps); ++i) {
        const GstStructure* s = gst_caps_get_structure(caps, i);
        for (gint n = 0; n < gst_structure_n_fields(s); ++n) {
          const GValue* v = gst_structure_get_value(s, gst_structure_nth_field_name(s, n));
          named = named || (G_VALUE_HOLDS_STRING(v) &&
                            std::strcmp(g_value_get_string(v), kTransportCCExtensionURI) == 0);
        }
      }
      if (caps) gst_caps_unref(caps);
      if (src) gst_object_unref(src);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return named;
}

void PeerImpl::TuneSendPath() {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    const char* name = f ? GST_OBJECT_NAME(f) : "";
    if (std::strcmp(name, "rtprtxsend") == 0) {
      g_object_set(e, "max-size-packets", kHistoryPackets, "max-size-time", kHistoryMs, nullptr);
      history_sized_ = true;
    } else if (std::strcmp(name, "nicesink") == 0) {
      GstPad* pad = gst_element_get_static_pad(e, "sink");
      gst_pad_add_probe(
          pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          +[](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            auto& link = *static_cast<std::shared_ptr<SinkLink>*>(data);
            if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
              GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
              guint n = gst_buffer_list_length(list);
              uint64_t rtp = 0;
              for (guint i = 0; i < n; ++i) rtp += BufferIsRtp(gst_buffer_list_get(list, i));
              link->lists.fetch_add(1, std::memory_order_relaxed);
              link->rtp_in_lists.fetch_add(rtp, std::memory_order_relaxed);
            } else if (BufferIsRtp(GST_PAD_PROBE_INFO_BUFFER(info))) {
              link->rtp_alone.fetch_add(1, std::memory_order_relaxed);
            }
            return GST_PAD_PROBE_OK;
          },
          new std::shared_ptr<SinkLink>(link_),
          +[](gpointer data) { delete static_cast<std::shared_ptr<SinkLink>*>(data); });
      gst_object_unref(pad);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

void PeerImpl::Receiving(GstBuffer* buf) {
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buf, GST_MAP_READ, &rtcp)) return;
  GstRTCPPacket pkt;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &pkt); more;
       more = gst_rtcp_packet_move_to_next(&pkt)) {
    if (gst_rtcp_packet_get_type(&pkt) == GST_RTCP_TYPE_RR) ++rr_;
  }
  gst_rtcp_buffer_unmap(&rtcp);
}

void PeerImpl::OnRtcpFeedback(guint type, guint fbtype, guint media_ssrc, GstBuffer* fci) {
  std::vector<uint32_t> targets;
  if (type == GST_RTCP_TYPE_RTPFB) {
    if (fbtype == GST_RTCP_RTPFB_TYPE_NACK) ++nack_;
    if (fbtype == GST_RTCP_RTPFB_TYPE_TWCC) ++session_twcc_;
    return;
  }
  if (type != GST_RTCP_TYPE_PSFB) return;
  if (fbtype == GST_RTCP_PSFB_TYPE_PLI) {
    ++pli_;
    targets.push_back(media_ssrc);
  } else if (fbtype == GST_RTCP_PSFB_TYPE_FIR) {
    ++fir_;
    // A full intra request names its targets in the FCI: SSRC and sequence, 8 bytes each.
    GstMapInfo map;
    if (fci && gst_buffer_map(fci, &map, GST_MAP_READ)) {
      for (gsize i = 0; i + 8 <= map.size; i += 8) {
        const uint8_t* d = map.data + i;
        targets.push_back(uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3]);
      }
      gst_buffer_unmap(fci, &map);
    }
  } else {
    return;
  }
  rtc::Feedback kind = fbtype == GST_RTCP_PSFB_TYPE_PLI ? rtc::Feedback::kPLI : rtc::Feedback::kFIR;
  for (uint32_t ssrc : targets) {
    for (size_t i = 0; i < senders_.size(); ++i) {
      if (senders_[i].ssrc != ssrc || !senders_[i].video) continue;
      int index = int(i);
      strand_->Post([this, index, kind] {
        std::function<void(int, rtc::Feedback)> fn;
        {
          std::lock_guard lock(mu_);
          fn = on_feedback_;
        }
        if (fn) fn(index, kind);
      });
    }
  }
}

void PeerImpl::Close() {
  if (closed_.exchange(true)) return;
  link_->sending = false;
  for (auto& s : senders_) s.track->Detach(s.sink.get());
  // Pushes in flight finish before the pipeline stops under them.
  for (auto& s : senders_) s.sink->Stop();
  { std::lock_guard lock(wait_mu_); }
  wait_cv_.notify_all();
  // No callback runs after this (unless Close was called from one, which then finishes).
  strand_->Close();
  for (auto& c : channels_) c->Stop();
  QuiesceSctp(webrtc_);
  if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
  StopSctpTasks(webrtc_);
  if (webrtc_) g_signal_handlers_disconnect_by_data(webrtc_, this);
  if (rtp_session_) g_signal_handlers_disconnect_by_data(rtp_session_, this);
  // Dropping the callbacks breaks the cycles they may close (a session that holds this
  // connection, captured by its own handlers).
  std::function<void(PeerState)> state_fn;
  std::function<void(int, rtc::Feedback)> feedback_fn;
  {
    std::lock_guard lock(mu_);
    state_ = PeerState::kClosed;
    state_fn = std::move(on_state_);
    feedback_fn = std::move(on_feedback_);
  }
  for (auto& c : channels_) c->Clear();
}

}  // namespace orvane::rtc
