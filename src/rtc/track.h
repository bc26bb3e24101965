// rtc/track.h: a shared outgoing RTP track and the per-session copies it fans out to.
//
// One SharedTrack per monitor and one for the sound lives as long as the host. The stream that
// feeds it calls WriteRTP once per packet from the source's reading thread; every peer connection
// that carries the track has attached a TrackSink, which sends its own copy of the packet with
// its session's SSRC, payload type and transport-wide sequence number. Attach and Detach may be
// called from any thread at any time; a writer sees each change at the next packet. WriteRTP
// takes no lock: the sink list is swapped as a whole.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "proto/rtp.h"
#include "rtc/capability.h"

namespace orvane::rtc {

// One peer connection's end of a shared track. Write is called on the writer's thread for every
// packet and must neither block nor keep a reference to the packet.
class TrackSink {
 public:
  virtual ~TrackSink() = default;
  virtual void Write(const proto::RtpPacket& pkt) = 0;
};

class SharedTrack {
 public:
  // id is the track id and stream_id the stream (msid) id the offer announces.
  static Result<std::shared_ptr<SharedTrack>> Create(std::string id, std::string stream_id,
                                                     Capability cap);

  const std::string& id() const { return id_; }
  const std::string& stream_id() const { return stream_id_; }
  const Capability& capability() const { return cap_; }
  bool video() const { return video_; }

  // Hands the packet to every attached sink; the packet itself is not changed.
  void WriteRTP(const proto::RtpPacket& pkt);

  void Attach(std::shared_ptr<TrackSink> sink);
  void Detach(const TrackSink* sink);
  size_t sinks() const;

 private:
  SharedTrack(std::string id, std::string stream_id, Capability cap);
  using List = std::vector<std::shared_ptr<TrackSink>>;

  std::string id_, stream_id_;
  Capability cap_;
  bool video_;
  std::atomic<std::shared_ptr<const List>> sinks_;
};

}  // namespace orvane::rtc
