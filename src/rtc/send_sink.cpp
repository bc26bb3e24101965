// A session's end of a shared track: its packet copies, one buffer list per frame, pushed into
// webrtcbin on the session's own media strand.
//
// Why lists: everything on webrtcbin's send path (RTP funnel, RTP session, retransmission sender,
// SRTP, libnice's sink) takes a whole list in one call, and libnice sends it with one sendmmsg;
// a frame of thirty packets then costs a few pad pushes instead of hundreds.
// Why a strand: the source's reading thread only makes the copies (a memcpy each) and queues
// them; the pushes, which run the session's whole send path down to the socket, spread over the
// engine's media threads, so one slow session never holds up the others or the reader.
#include <gst/rtp/gstrtpbuffer.h>

#include <cstring>
#include <initializer_list>

#include "rtc/peer_impl.h"
#include "rtc/strand.h"

namespace orvane::rtc {
namespace {

// Frames a session may have waiting for its strand. A session this far behind drops what comes
// next rather than let it pile up; its viewer asks for a key frame once it sees the gap.
constexpr int kMaxQueued = 32;

bool MadeBy(GstElement* e, const char* factory) {
  GstElementFactory* f = e ? gst_element_get_factory(e) : nullptr;
  return f && std::strcmp(GST_OBJECT_NAME(f), factory) == 0;
}

// Whether every property of the element still holds its default value, that is, whoever made
// it never configured it for a payload type (FEC and RED stay pass-through then).
bool Untouched(GstElement* e, std::initializer_list<const char*> props) {
  for (const char* name : props) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(e), name);
    if (!spec) return false;
    GValue v = G_VALUE_INIT;
    g_value_init(&v, spec->value_type);
    g_object_get_property(G_OBJECT(e), name, &v);
    bool is_default = g_param_value_defaults(spec, &v);
    g_value_unset(&v);
    if (!is_default) return false;
  }
  return true;
}

// The children of a bin, as long as it has exactly the given ones (by factory), else empty.
std::vector<GstElement*> ChildrenExactly(GstBin* bin, std::initializer_list<const char*> want) {
  std::vector<GstElement*> out;
  GstIterator* it = gst_bin_iterate_elements(bin);
  GValue item = G_VALUE_INIT;
  bool ok = true;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    out.push_back(GST_ELEMENT(g_value_dup_object(&item)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  ok = out.size() == want.size();
  for (const char* f : want) {
    bool found = false;
    for (GstElement* e : out) found = found || MadeBy(e, f);
    ok = ok && found;
  }
  if (!ok) {
    for (GstElement* e : out) gst_object_unref(e);
    out.clear();
  }
  return out;
}

}  // namespace

// webrtcbin (1.22) puts a clocksync (syncing on the clock) and a bin with an FEC and a RED
// encoder between each of its sink pads and its RTP funnel, also when neither FEC nor RED is
// negotiated. Neither encoder takes buffer lists, so every list would be split into single
// packets there, each pushed on alone through all that follows, and the clocksync waits on the
// clock for every one of them. A frame needs none of it: when the chain behind our pad has
// exactly that shape, with both encoders as they were made, lists go straight out of the bin's
// source pad. Any other shape (another GStreamer, FEC or RED negotiated) keeps the regular path,
// which works, only slower; tests check that the short one is found.
// The RTP funnel after that bin has nothing to do for our lists either: it numbers no packet
// (the caps we send name no transport-wide extension, each copy carries our number already) and
// all our pads carry the same time segment, yet each time the packets switch from one of its
// sink pads to another (sound, then a frame of video, ...) it sends that segment again down the
// whole send path. So when the funnel keeps its default time stamp offset, the lists go out of
// its source pad directly, under that pad's stream lock as the funnel itself pushes them, so that
// the pushes of a session's senders stay one after another. Events upstream (key frame requests)
// still pass the funnel on their way to the right sender.
GstPad* ShortSendPath(GstPad* ours) {
  GstPad* out = nullptr;
  GstPad* ghost = gst_pad_get_peer(ours);
  GstPad* inner =
      ghost && GST_IS_GHOST_PAD(ghost) ? gst_ghost_pad_get_target(GST_GHOST_PAD(ghost)) : nullptr;
  GstElement* sync = inner ? gst_pad_get_parent_element(inner) : nullptr;
  GstPad* sync_src = MadeBy(sync, "clocksync") ? gst_element_get_static_pad(sync, "src") : nullptr;
  GstPad* bin_sink = sync_src ? gst_pad_get_peer(sync_src) : nullptr;
  GstElement* bin = bin_sink ? gst_pad_get_parent_element(bin_sink) : nullptr;
  if (bin && GST_IS_BIN(bin)) {
    auto kids = ChildrenExactly(GST_BIN(bin), {"rtpulpfecenc", "rtpredenc"});
    bool plain = !kids.empty();
    for (GstElement* k : kids) {
      if (MadeBy(k, "rtpulpfecenc")) plain = plain && Untouched(k, {"pt"});
      if (MadeBy(k, "rtpredenc")) plain = plain && Untouched(k, {"pt", "distance"});
      gst_object_unref(k);
    }
    GstPad* src = plain ? gst_element_get_static_pad(bin, "src") : nullptr;
    GstPad* next = src ? gst_pad_get_peer(src) : nullptr;
    GstElement* funnel = next ? gst_pad_get_parent_element(next) : nullptr;
    if (MadeBy(funnel, "rtpfunnel")) {
      out = Untouched(funnel, {"common-ts-offset"}) ? gst_element_get_static_pad(funnel, "src")
                                                    : GST_PAD(gst_object_ref(src));
    }
    if (funnel) gst_object_unref(funnel);
    if (next) gst_object_unref(next);
    if (src) gst_object_unref(src);
  }
  for (GstObject* o : {GST_OBJECT(ghost), GST_OBJECT(inner), GST_OBJECT(sync), GST_OBJECT(sync_src),
                       GST_OBJECT(bin_sink), GST_OBJECT(bin)}) {
    if (o) gst_object_unref(o);
  }
  return out;
}

SendSink::SendSink(GstPad* pad, GstClock* clock, GstClockTime base, CopyParams params, bool video,
                   std::shared_ptr<SinkLink> link, std::shared_ptr<Strand> strand)
    : pad_(pad),
      clock_(clock),
      base_(base),
      params_(params),
      video_(video),
      link_(std::move(link)),
      strand_(std::move(strand)) {}

SendSink::~SendSink() {
  strand_->Close();
  if (pending_) gst_buffer_list_unref(pending_);
  if (short_) gst_object_unref(short_);
  gst_pad_set_active(pad_, FALSE);
  gst_object_unref(pad_);
  if (clock_) gst_object_unref(clock_);
}

void SendSink::Stop() { strand_->Close(); }

void SendSink::Write(const proto::RtpPacket& pkt) {
  if (!link_->sending.load(std::memory_order_relaxed)) {
    if (pending_) gst_buffer_list_unref(std::exchange(pending_, nullptr));
    return;
  }
  // A frame ends with its marker; a new timestamp also ends one whose last packet was lost.
  if (pending_ && pkt.timestamp != pending_ts_) Flush();
  CopyParams params = params_;
  std::optional<uint16_t> seq;
  if (params.ext_id) seq = link_->transport_seq.Next();
  if (!seq) params.ext_id = 0;
  size_t n = CopySize(pkt, params);
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, n, nullptr);
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buf);
    return;
  }
  WriteCopy(pkt, params, seq.value_or(0), map.data);
  gst_buffer_unmap(buf, &map);
  // Running time: the RTP session maps it to wall-clock time for its sender reports.
  if (clock_) GST_BUFFER_PTS(buf) = gst_clock_get_time(clock_) - base_;
  if (!pending_) {
    pending_ = gst_buffer_list_new_sized(video_ ? 32 : 1);
    pending_ts_ = pkt.timestamp;
  }
  gst_buffer_list_add(pending_, buf);
  if (pkt.marker || !video_) Flush();
}

// The list goes to the strand in a holder, so that a task dropped unrun (the strand closed)
// still frees it.
struct SendSink::Frame {
  GstBufferList* list = nullptr;
  ~Frame() {
    if (list) gst_buffer_list_unref(list);
  }
};

void SendSink::Flush() {
  GstBufferList* list = std::exchange(pending_, nullptr);
  if (queued_.load(std::memory_order_relaxed) >= kMaxQueued) {
    gst_buffer_list_unref(list);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  queued_.fetch_add(1, std::memory_order_relaxed);
  auto frame = std::make_shared<Frame>();
  frame->list = list;
  strand_->Post([this, frame] {
    Push(std::exchange(frame->list, nullptr));
    queued_.fetch_sub(1, std::memory_order_relaxed);
  });
}

void SendSink::Push(GstBufferList* list) {
  // The first list takes the regular way: it carries the pad's sticky events (stream start,
  // caps, segment) down to the funnel, which the short way would skip.
  if (pushed_ == 1) {
    short_ = ShortSendPath(pad_);
    link_->short_path.fetch_add(short_ ? 1 : 0, std::memory_order_relaxed);
  }
  ++pushed_;
  // A closing connection answers "flushing".
  if (!short_) {
    gst_pad_push_list(pad_, list);
    return;
  }
  GST_PAD_STREAM_LOCK(short_);
  gst_pad_push_list(short_, list);
  GST_PAD_STREAM_UNLOCK(short_);
}

}  // namespace orvane::rtc
