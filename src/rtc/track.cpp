/*
 * Fans the RTP packets of one track out to its sinks. The sinks sit in a list that is not changed
 * once published: attaching and detaching copy it, edit the copy and swap that in atomically.
 * Writing therefore takes no lock here and works on the list it loaded.
 */
#include "rtc/track.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"

namespace orvane::rtc {

Capability OpusCapability() {
  return {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1;stereo=1", {}};
}

bool IsVideo(const Capability& cap) { return cap.mime.starts_with("video/"); }

Result<std::shared_ptr<SharedTrack>> SharedTrack::Create(std::string id, std::string stream_id,
                                                         Capability cap) {
  static const char* const kKnown[] = {"video/H264", "video/H265", "video/AV1", "audio/opus"};
  bool known = std::any_of(std::begin(kKnown), std::end(kKnown),
                           [&](const char* m) { return EqualFold(cap.mime, m); });
  if (!known) return Errorf("unsupported codec %q", cap.mime);
  if (cap.clock_rate == 0) return Errorf("codec %s without a clock rate", cap.mime);
  if (id.empty() || stream_id.empty()) return Fail("track without an id");
  return std::shared_ptr<SharedTrack>(
      new SharedTrack(std::move(id), std::move(stream_id), std::move(cap)));
}

// The list starts empty rather than null, because the other methods dereference it unchecked.
SharedTrack::SharedTrack(std::string id, std::string stream_id, Capability cap)
    : id_(std::move(id)),
      stream_id_(std::move(stream_id)),
      cap_(std::move(cap)),
      video_(IsVideo(cap_)),
      sinks_(std::make_shared<const List>()) {}

void SharedTrack::WriteRTP(const proto::RtpPacket& pkt) {
  // This snapshot keeps its sinks alive through the loop, so a sink detached meanwhile may still
  // get this packet.
  std::shared_ptr<const List> list = sinks_.load(std::memory_order_acquire);
  for (const auto& sink : *list) sink->Write(pkt);
}

void SharedTrack::Attach(std::shared_ptr<TrackSink> sink) {
  auto old = sinks_.load();
  for (;;) {
    auto next = std::make_shared<List>(*old);
    next->push_back(sink);
    // A failed exchange reloads old, so the next round copies the current list and no concurrent
    // change is lost.
    if (sinks_.compare_exchange_weak(old, std::shared_ptr<const List>(std::move(next)))) return;
  }
}

void SharedTrack::Detach(const TrackSink* sink) {
  auto old = sinks_.load();
  for (;;) {
    auto next = std::make_shared<List>(*old);
    std::erase_if(*next, [&](const auto& s) { return s.get() == sink; });
    // Nothing matched, so there is nothing to publish; detaching a sink twice is harmless.
    if (next->size() == old->size()) return;
    if (sinks_.compare_exchange_weak(old, std::shared_ptr<const List>(std::move(next)))) return;
  }
}

size_t SharedTrack::sinks() const { return sinks_.load()->size(); }

}  // namespace orvane::rtc
