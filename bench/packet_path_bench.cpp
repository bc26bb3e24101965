// The host's own packet path, per packet: the stream's rewrite (onPkt: lock, generation check,
// timestamp, sequence) and the shared track's fan-out to N sessions, each copy made with that
// session's SSRC, payload type and transport-wide sequence number.
//
//   BM_PacketPath/N        the whole path as the peer connections run it: each session's copy
//                          goes into a GStreamer buffer, a frame's buffers into one list that
//                          the session's strand pushes through a linked sender pad (here into a
//                          pad that drops it in place of webrtcbin's send path); the time is the
//                          reading thread's, the pushes run beside it on the media threads
//   BM_PacketPathCopy/N    the same with the sessions only making their copies: our code
//                          without GStreamer's buffers
//   BM_PacketPathAppSrc/N  for comparison, copies queued into an appsrc per session, whose
//                          streaming thread forwards them (the usual way to feed webrtcbin)
//   BM_NewPacket           making the packet the source hands over (included in the above)
// The counter per_session is the time per packet and session.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <memory>
#include <vector>

#include "host/stream.h"
#include "rtc/peer_impl.h"
#include "rtc/rtp_copy.h"
#include "rtc/strand.h"

namespace orvane {
namespace {

// The packets of an 8 Mbit/s, 30 fps video: frames of 28 packets of 1200 bytes, the last one
// with the marker bit. Each call gives a new packet, as the capture socket does (one buffer per
// datagram); BM_NewPacket measures that part alone.
class Packets {
 public:
  static constexpr int kPerFrame = 28;
  proto::RtpPacket Next() {
    std::vector<uint8_t> b(1200, 0xAB);
    bool last = ++n_ % kPerFrame == 0;
    uint32_t ts = uint32_t(n_ / kPerFrame) * 3000;
    b[0] = 0x80;
    b[1] = uint8_t((last ? 0x80 : 0) | 96);
    b[4] = uint8_t(ts >> 24);
    b[5] = uint8_t(ts >> 16);
    b[6] = uint8_t(ts >> 8);
    b[7] = uint8_t(ts);
    return *proto::RtpPacket::Parse(std::move(b));
  }

 private:
  uint64_t n_ = 0;
};

// A stream whose source is the benchmark itself: it keeps the packet sink it was given.
struct Feed {
  proto::PacketSink sink;
  std::shared_ptr<host::stream> stream;

  Feed() {
    rtc::Capability h264{"video/H264", 90000, 0, "packetization-mode=1", {}};
    stream = *host::newStream(
        "mon-0",
        [this](proto::PacketSink s) -> Result<capture::Instance> {
          sink = std::move(s);
          auto done = std::make_shared<std::promise<void>>();
          auto f = done->get_future().share();
          return capture::Instance{[done] { done->set_value(); }, f};
        },
        h264);
    stream->Sub(+1);
  }
  ~Feed() { stream->Sub(-1); }
};

// One session's end of the track as a peer connection makes it: a sender pad, linked here to
// a pad that drops what it gets instead of webrtcbin's send path, whose cost is measured with
// real viewers (bench/viewer_cost.sh).
rtc::Pool& MediaThreads() {
  static rtc::Pool pool(4);
  return pool;
}

struct PadSession {
  GstElement* pipeline = nullptr;
  GstPad* peer = nullptr;
  GstCaps* caps = nullptr;
  std::shared_ptr<rtc::SendSink> sink;

  explicit PadSession(uint32_t ssrc) {
    pipeline = gst_pipeline_new(nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    caps = gst_caps_from_string("application/x-rtp,media=video,payload=96,clock-rate=90000");
    GstPad* pad = rtc::NewSenderPad("mon-0", caps);
    peer = gst_pad_new("sink", GST_PAD_SINK);
    gst_pad_set_chain_function(
        peer, +[](GstPad*, GstObject*, GstBuffer* buf) {
          gst_buffer_unref(buf);
          return GST_FLOW_OK;
        });
    gst_pad_set_chain_list_function(
        peer, +[](GstPad*, GstObject*, GstBufferList* list) {
          gst_buffer_list_unref(list);
          return GST_FLOW_OK;
        });
    gst_pad_set_active(peer, TRUE);
    if (gst_pad_link(pad, peer) != GST_PAD_LINK_OK) std::abort();
    auto link = std::make_shared<rtc::SinkLink>();
    link->sending = true;
    sink = std::make_shared<rtc::SendSink>(
        pad, gst_element_get_clock(pipeline), gst_element_get_base_time(pipeline),
        rtc::CopyParams{ssrc, 96, 3}, true, link, MediaThreads().NewStrand());
  }
  ~PadSession() {
    sink->Stop();
    sink.reset();
    gst_pad_set_active(peer, FALSE);
    gst_object_unref(peer);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    gst_caps_unref(caps);
  }
};

// The comparison: an appsrc per session with a bounded queue that drops the oldest.
class AppSrcSink final : public rtc::TrackSink {
 public:
  explicit AppSrcSink(uint32_t ssrc) : params_{ssrc, 96, 3} {
    pipeline_ = gst_parse_launch(
        "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=128 "
        "leaky-type=downstream ! fakesink sync=false async=false",
        nullptr);
    src_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~AppSrcSink() override {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(src_);
    gst_object_unref(pipeline_);
  }
  void Write(const proto::RtpPacket& pkt) override {
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, rtc::CopySize(pkt, params_), nullptr);
    GstMapInfo map;
    gst_buffer_map(buf, &map, GST_MAP_WRITE);
    rtc::WriteCopy(pkt, params_, seq_++, map.data);
    gst_buffer_unmap(buf, &map);
    gst_app_src_push_buffer(GST_APP_SRC(src_), buf);
  }

 private:
  rtc::CopyParams params_;
  uint16_t seq_ = 0;
  GstElement* pipeline_;
  GstElement* src_;
};

// A session that only makes its copy.
class CopySink final : public rtc::TrackSink {
 public:
  explicit CopySink(uint32_t ssrc) : params_{ssrc, 96, 3} {}
  void Write(const proto::RtpPacket& pkt) override {
    buf_.resize(rtc::CopySize(pkt, params_));
    rtc::WriteCopy(pkt, params_, seq_++, buf_.data());
    benchmark::DoNotOptimize(buf_.data());
  }

 private:
  rtc::CopyParams params_;
  uint16_t seq_ = 0;
  std::vector<uint8_t> buf_;
};

// Seconds per packet and session (shown with SI prefixes: "250n" is 250 ns).
benchmark::Counter PerSession(int sessions) {
  return benchmark::Counter(double(sessions), benchmark::Counter::kIsIterationInvariantRate |
                                                  benchmark::Counter::kInvert);
}

void BM_PacketPath(benchmark::State& state) {
  int n = int(state.range(0));
  Feed feed;
  std::vector<std::unique_ptr<PadSession>> sessions;
  for (int i = 0; i < n; ++i) {
    sessions.push_back(std::make_unique<PadSession>(1000 + i));
    feed.stream->track()->Attach(sessions.back()->sink);
  }
  Packets packets;
  for (auto _ : state) feed.sink(packets.Next());
  state.counters["per_session"] = PerSession(n);
  for (auto& s : sessions) feed.stream->track()->Detach(s->sink.get());
}

void BM_PacketPathCopy(benchmark::State& state) {
  int n = int(state.range(0));
  Feed feed;
  std::vector<std::shared_ptr<CopySink>> sinks;
  for (int i = 0; i < n; ++i) {
    sinks.push_back(std::make_shared<CopySink>(1000 + i));
    feed.stream->track()->Attach(sinks.back());
  }
  Packets packets;
  for (auto _ : state) feed.sink(packets.Next());
  state.counters["per_session"] = PerSession(n);
}

template <class Sink>
void BM_Sinks(benchmark::State& state) {
  int n = int(state.range(0));
  Feed feed;
  std::vector<std::shared_ptr<Sink>> sinks;
  for (int i = 0; i < n; ++i) {
    sinks.push_back(std::make_shared<Sink>(1000 + i));
    feed.stream->track()->Attach(sinks.back());
  }
  Packets packets;
  for (auto _ : state) feed.sink(packets.Next());
  state.counters["per_session"] = PerSession(n);
  for (auto& s : sinks) feed.stream->track()->Detach(s.get());
}

void BM_PacketPathAppSrc(benchmark::State& state) { BM_Sinks<AppSrcSink>(state); }

void BM_NewPacket(benchmark::State& state) {
  Packets packets;
  for (auto _ : state) benchmark::DoNotOptimize(packets.Next());
}

BENCHMARK(BM_NewPacket);
BENCHMARK(BM_PacketPath)->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(BM_PacketPathAppSrc)->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(BM_PacketPathCopy)->Arg(1)->Arg(4)->Arg(16);

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
