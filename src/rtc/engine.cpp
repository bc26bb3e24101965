#include "rtc/engine.h"

#include <gst/gst.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "rtc/peer_impl.h"
#include "rtc/strand.h"

namespace orvane::rtc {
namespace {

// Threads that run the callbacks of all peer connections of one engine, each connection's in
// order on its own strand.
constexpr int kCallbackThreads = 4;

// Threads that push the media of all peer connections of one engine, each sender's in order on
// its own strand: as many as the machine has cores, up to eight, so that the fan-out of one
// stream to many viewers is bound by the machine, not by one thread.
int MediaThreads() { return std::clamp(int(std::thread::hardware_concurrency()), 2, 8); }

void InitGStreamerOnce() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

}  // namespace

uint8_t PayloadType(const Capability& cap) {
  return IsVideo(cap) ? kVideoPayloadType : kAudioPayloadType;
}

Result<std::shared_ptr<Engine>> Engine::Create(const EngineSettings& settings) {
  // Port numbers are 16 bits; anything else is cut to them, as the stack takes them.
  uint16_t lo = uint16_t(settings.udp_ports[0]), hi = uint16_t(settings.udp_ports[1]);
  if (hi < lo) return Errorf("invalid port range %d-%d: end below start", lo, hi);
  if (!IsVideo(settings.video)) return Errorf("not a video codec: %s", settings.video.mime);
  InitGStreamerOnce();
  auto e = std::shared_ptr<Engine>(new Engine());
  e->video_ = settings.video;
  e->video_.feedback = {"nack", "nack pli", "ccm fir"};
  e->audio_ = OpusCapability();
  e->remote_ = settings.remote;
  e->min_port_ = lo;
  e->max_port_ = hi;
  e->pool_ = std::make_unique<Pool>(kCallbackThreads, "rtc-callback");
  e->media_ = std::make_unique<Pool>(MediaThreads(), "rtc-media");
  return e;
}

Engine::~Engine() = default;

Result<std::shared_ptr<PeerConnection>> Engine::NewPeerConnection(
    const std::vector<IceServer>& servers) {
  return NewPeer(*this, *pool_, *media_, remote_ ? servers : std::vector<IceServer>{});
}

bool Engine::AllowAddress(const IP& ip) const {
  if (!ip.Is4() || ip.IsUnspecified()) return false;
  if (remote_) return !ip.IsLoopback();
  return ip.IsLoopback() || ip.IsPrivate();
}

}  // namespace orvane::rtc
