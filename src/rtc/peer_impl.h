// rtc/peer_impl.h: the webrtcbin implementation behind PeerConnection and DataChannel; used by
// the engine and by benchmarks, not by the host.
#pragma once

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "proto/ice_server.h"
#include "rtc/peer.h"
#include "rtc/rtp_copy.h"

namespace orvane::rtc {

class Engine;
class Pool;
class Strand;

// What every sink of one connection shares: whether media flows, the transport-wide sequence,
// one per connection since all its tracks share one transport, and what the send path did.
struct SinkLink {
  std::atomic<bool> sending{false};
  TransportSeq transport_seq;
  std::atomic<int> short_path{0};  // sinks that found the short way (ShortSendPath)
  std::atomic<uint64_t> lists{0}, rtp_in_lists{0}, rtp_alone{0};  // reaching the network sink
  std::atomic<uint64_t> transport_cc{0};  // reports taken from the RTCP the viewer sends
};

// Makes a session's copies of one shared track and pushes them into webrtcbin's sink pad for
// it: the copies on the writer's thread, one buffer list per frame, the pushes on the sink's
// strand (a media thread of the engine), so that the writer never waits for a session's send
// path. A packet costs one copy and the send path of webrtcbin (RTP session, retransmission
// store, SRTP, socket), nothing more; no thread of its own.
class SendSink final : public TrackSink {
 public:
  // pad is a linked source pad from NewSenderPad; clock and base give buffers their running time.
  SendSink(GstPad* pad, GstClock* clock, GstClockTime base, CopyParams params, bool video,
           std::shared_ptr<SinkLink> link, std::shared_ptr<Strand> strand);
  ~SendSink() override;
  void Write(const proto::RtpPacket& pkt) override;
  // No push runs once this returns; what is queued is dropped. Before the pipeline stops.
  void Stop();
  // Frames dropped because the session's strand was that far behind.
  uint64_t dropped() const { return dropped_.load(); }

 private:
  struct Frame;
  void Flush();
  void Push(GstBufferList* list);

  GstPad* const pad_;      // owned reference
  GstClock* const clock_;  // owned reference, may be none
  const GstClockTime base_;
  const CopyParams params_;
  const bool video_;
  const std::shared_ptr<SinkLink> link_;
  const std::shared_ptr<Strand> strand_;
  // The writer's thread only: the frame being collected.
  GstBufferList* pending_ = nullptr;
  uint32_t pending_ts_ = 0;
  std::atomic<int> queued_{0};
  std::atomic<uint64_t> dropped_{0};
  // The strand only.
  int pushed_ = 0;
  GstPad* short_ = nullptr;  // owned reference
};

// The pad to push a session's lists on past the stages of webrtcbin they need nothing from: the
// RTP funnel's source pad, when the elements between webrtcbin's sink pad for ours and that
// funnel (a clocksync, and FEC and RED encoders left unconfigured) and the funnel itself can be
// skipped; the source pad before the funnel when only the funnel cannot; none otherwise. A push
// on the funnel's source pad holds that pad's stream lock. Owned reference.
GstPad* ShortSendPath(GstPad* ours);

// A source pad that offers caps (for the offer) and carries stream start, caps and segment as
// sticky events, so that they precede the first buffer; active, not linked yet.
GstPad* NewSenderPad(const std::string& name, GstCaps* caps);

class ChannelImpl final : public DataChannel {
 public:
  ChannelImpl(std::shared_ptr<Strand> strand, GstWebRTCDataChannel* ch, std::string label,
              ChannelOptions opts);
  ~ChannelImpl() override;

  const std::string& label() const override { return label_; }
  const ChannelOptions& options() const override { return opts_; }
  void OnOpen(std::function<void()> fn) override;
  void OnClose(std::function<void()> fn) override;
  void OnMessage(std::function<void(std::string, bool)> fn) override;
  Result<> Send(std::string_view text) override;
  ChannelCounts counts() const override;

  void Connect();
  // Stops the channel's strand: no callback runs afterwards.
  void Stop();
  void Clear();

 private:
  enum Kind { kOpen, kClose, kMessage };
  void Event(Kind kind, std::string data, bool binary);
  // On GStreamer's thread: whether a message of n bytes may be copied and queued; counts it.
  bool Admit(size_t n);

  const std::shared_ptr<Strand> strand_;
  GstWebRTCDataChannel* const ch_;  // owned reference
  const std::string label_;
  const ChannelOptions opts_;
  std::mutex mu_;
  std::function<void()> on_open_, on_close_;
  std::function<void(std::string, bool)> on_message_;
  bool opened_ = false, closed_ = false;  // touched on the strand only
  std::atomic<size_t> waiting_{0};        // messages posted whose callback has not run
  std::atomic<uint64_t> received_{0}, oversized_{0}, overflow_{0};
};

class PeerImpl final : public PeerConnection {
 public:
  PeerImpl(Engine& engine, Pool& pool, Pool& media, std::shared_ptr<Strand> strand);
  ~PeerImpl() override;
  Result<> Build(const std::vector<proto::IceServer>& servers);

  Result<int> AddTrack(std::shared_ptr<SharedTrack> track) override;
  Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label,
                                                         const ChannelOptions& opts) override;
  void OnStateChange(std::function<void(PeerState)> fn) override;
  void OnFeedback(std::function<void(int, rtc::Feedback)> fn) override;
  Result<std::string> CreateOffer(std::chrono::milliseconds gather_wait) override;
  Result<> SetAnswer(const std::string& sdp) override;
  PeerState state() const override;
  FeedbackCounts counts() const override;
  SendCounts sendCounts() const override;
  // Whether the caps leaving the RTP funnel name the transport-wide extension (see SendCounts).
  bool FunnelNamesTransportSeq() const;
  void Close() override;

  GstElement* pipeline() const { return pipeline_; }

 private:
  struct Sender {
    std::shared_ptr<SharedTrack> track;
    std::shared_ptr<SendSink> sink;
    uint32_t ssrc;
    bool video;
  };

  void SetState(PeerState st);
  // Records a state change and reports it on the strand; callable where the connection may be
  // gone already (the strand drops it then).
  static void Report(const std::shared_ptr<SinkLink>& link, const std::shared_ptr<Strand>& strand,
                     PeerImpl* peer, PeerState st);
  struct StateReport {
    std::shared_ptr<SinkLink> link;
    std::shared_ptr<Strand> strand;
    PeerImpl* peer;
  };
  void Gathered();
  struct Step;
  Step* NewStep();
  Result<GstStructure*> Await(Step* step, const char* what);
  bool HostCandidate();
  void WatchFeedback();
  void OnRtcpFeedback(guint type, guint fbtype, guint media_ssrc, GstBuffer* fci);
  void Receiving(GstBuffer* buf);
  // Once negotiated: sizes the retransmission history, counts what reaches the network and
  // takes the transport-wide feedback out before the RTP session.
  void TuneSendPath();

  Engine& engine_;
  Pool& pool_;   // the engine's: every data channel gets a strand of its own there
  Pool& media_;  // the engine's media threads
  // The senders' pushes, one after another: they meet at the RTP funnel's source pad anyway,
  // where two threads would only wait for each other.
  std::shared_ptr<Strand> media_strand_;
  const std::shared_ptr<Strand> strand_;
  const std::shared_ptr<SinkLink> link_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GObject* rtp_session_ = nullptr;
  bool history_sized_ = false;
  // Filled by the set-up calls before negotiation; read-only while GStreamer reports feedback.
  std::vector<Sender> senders_;
  std::vector<std::shared_ptr<ChannelImpl>> channels_;
  std::vector<GstCaps*> caps_;  // owned, one per sender pad, outlive the pads
  std::atomic<bool> closed_{false};

  mutable std::mutex mu_;
  PeerState state_ = PeerState::kNew;
  std::function<void(PeerState)> on_state_;
  std::function<void(int, rtc::Feedback)> on_feedback_;

  std::mutex wait_mu_;  // promise replies and the end of gathering
  std::condition_variable wait_cv_;
  bool gathered_ = false;

  std::atomic<uint64_t> pli_{0}, fir_{0}, nack_{0}, session_twcc_{0}, rr_{0};
};

// Makes and configures a peer connection of the engine, its callbacks on a strand of pool.
Result<std::shared_ptr<PeerConnection>> NewPeer(Engine& engine, Pool& pool, Pool& media,
                                                const std::vector<proto::IceServer>& servers);

}  // namespace orvane::rtc
