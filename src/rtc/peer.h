// rtc/peer.h: one session's peer connection: its own pipeline around one webrtcbin.
//
// Use: AddTrack for every shared track in order, CreateDataChannel for every channel, set the
// callbacks, then CreateOffer (which waits for candidate gathering) and SetAnswer with the
// viewer's answer. Media of the shared tracks flows to the viewer once the connection is up.
// Close (or destruction) tears the pipeline down; it is idempotent and may be called from any
// thread, also from inside a callback.
//
// Threads: the set-up calls (AddTrack, CreateDataChannel, On*, CreateOffer, SetAnswer) come
// from one thread, the session's. Every callback runs on a strand, never on a GStreamer thread,
// so callbacks may block briefly and may call back in here: state and feedback on this
// connection's strand, each data channel's open, close and messages on that channel's own
// strand, one at a time in the order GStreamer reported them. A channel that is slow to handle
// its messages thus never holds up another channel's (control messages never wait behind input),
// and with max_waiting set it drops what arrives while it is behind instead of queueing it.
// DataChannel::Send is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/track.h"

namespace orvane::rtc {

enum class PeerState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view StateName(PeerState s);

enum class Feedback { kPLI, kFIR };

struct ChannelOptions {
  bool ordered = true;
  std::optional<int> max_retransmits;  // none: reliable
  // A message longer than this is dropped where it arrives, unread and uncopied; 0: no limit.
  size_t max_message = 0;
  // Messages of this channel waiting for their callback; beyond that, arrivals are dropped
  // until the callback catches up. 0: no limit.
  size_t max_waiting = 0;
};

// What arrived on a channel and what of it was dropped before its callback.
struct ChannelCounts {
  uint64_t received = 0;   // messages that arrived, dropped ones included
  uint64_t oversized = 0;  // dropped for their size
  uint64_t overflow = 0;   // dropped because max_waiting messages waited
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual const std::string& label() const = 0;
  virtual const ChannelOptions& options() const = 0;
  // Set before the offer is made.
  virtual void OnOpen(std::function<void()> fn) = 0;
  virtual void OnClose(std::function<void()> fn) = 0;
  // One call per message: its bytes, and whether it came as binary.
  virtual void OnMessage(std::function<void(std::string data, bool binary)> fn) = 0;
  // Sends one text message; fails while the channel is not open.
  virtual Result<> Send(std::string_view text) = 0;
  virtual ChannelCounts counts() const { return {}; }
};

// Counts of the RTCP feedback received, for statistics and tests.
struct FeedbackCounts {
  uint64_t pli = 0, fir = 0, nack = 0, transport_cc = 0, receiver_reports = 0;
  // Transport-cc reports that reached GStreamer's RTP session all the same, which would keep
  // every packet they name (see transport_feedback.h): none while the filter is in place.
  uint64_t transport_cc_in_session = 0;
};

// How the connection's media went out, to check that the send path stays cheap: packets
// reaching the network sink in lists (one send call for a whole frame) or alone.
struct SendCounts {
  uint64_t lists = 0, rtp_in_lists = 0, rtp_alone = 0;
  int short_path = 0;          // senders whose packets skip the pass-through FEC and RED stage
  bool history_sized = false;  // the retransmission history holds what NACK needs, no more
  uint64_t dropped = 0;        // frames dropped because this connection fell that far behind
  // Whether an element after ours numbers the packets again (the RTP funnel and the RTP session
  // do when the caps that reach them name the transport-wide extension).
  bool renumbered = false;
};

class Engine;

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // Adds a send-only transceiver for the track; returns its sender index (0, 1, ...).
  virtual Result<int> AddTrack(std::shared_ptr<SharedTrack> track) = 0;
  virtual Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label,
                                                                 const ChannelOptions& opts) = 0;

  virtual void OnStateChange(std::function<void(PeerState)> fn) = 0;
  // A picture-loss or full-intra request for the video sender with that index.
  virtual void OnFeedback(std::function<void(int sender, Feedback kind)> fn) = 0;

  // Makes the offer, sets it as local description and waits until gathering completes or
  // gather_wait passes; returns the local description's SDP with the candidates found so far.
  virtual Result<std::string> CreateOffer(std::chrono::milliseconds gather_wait) = 0;
  // Sets the viewer's answer; fails for a text that does not parse or is refused.
  virtual Result<> SetAnswer(const std::string& sdp) = 0;

  virtual PeerState state() const = 0;
  virtual FeedbackCounts counts() const = 0;
  virtual SendCounts sendCounts() const { return {}; }
  virtual void Close() = 0;
};

}  // namespace orvane::rtc
