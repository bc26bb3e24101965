// rtc/engine.h: a configured WebRTC engine over GStreamer's webrtcbin.
//
// Two engines per host: the local one (viewers on the home network: only private and loopback
// addresses become candidates, loopback included) and the relay one (viewers through the
// sign-in service: every address but loopback, with the call's STUN/TURN servers). Both speak
// ICE over UDP on IPv4 only, take their ports from one range, and know exactly two codecs: the
// video capability at payload type 96 with NACK, PLI and FIR feedback, and Opus at 111; NACK is
// answered by retransmission (payload type 97, apt=96), sender reports are sent, and every
// packet copy carries a transport-wide sequence number so that the viewer sends congestion
// feedback.
//
// An engine is immutable after Create and safe to use from any thread. It owns the threads on
// which its peer connections call back and those that push their media (as many as the cores,
// up to eight), so it must outlive every peer connection made from it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "proto/ice_server.h"
#include "rtc/capability.h"
#include "rtc/peer.h"

namespace orvane::rtc {

// One STUN or TURN server: the record the sign-in service hands out and the sessions keep.
using IceServer = proto::IceServer;

struct EngineSettings {
  Capability video;                    // the registered video codec (feedback is replaced)
  bool remote = false;                 // the relay engine
  std::array<int, 2> udp_ports{0, 0};  // both ends included; taken as 16-bit port numbers
};

class Pool;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Fails for a port range whose end is below its start.
  static Result<std::shared_ptr<Engine>> Create(const EngineSettings& settings);
  ~Engine();

  // A new peer connection with its own pipeline; servers only for the relay engine.
  Result<std::shared_ptr<PeerConnection>> NewPeerConnection(
      const std::vector<IceServer>& servers = {});

  // The codecs as registered: the video one with its feedback list, and Opus.
  const Capability& video() const { return video_; }
  const Capability& audio() const { return audio_; }
  bool remote() const { return remote_; }
  uint16_t min_port() const { return min_port_; }
  uint16_t max_port() const { return max_port_; }

  // Whether a local address may be gathered and offered by this engine (IPv4 only).
  bool AllowAddress(const IP& ip) const;

 private:
  Engine() = default;

  Capability video_, audio_;
  bool remote_ = false;
  uint16_t min_port_ = 0, max_port_ = 0;
  std::unique_ptr<Pool> pool_;   // callbacks
  std::unique_ptr<Pool> media_;  // media pushes
};

// The payload type a capability gets in the engines: 96 for video, 111 for sound.
uint8_t PayloadType(const Capability& cap);

}  // namespace orvane::rtc
