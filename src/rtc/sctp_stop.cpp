#include "rtc/sctp_stop.h"

#include <cstring>

namespace orvane::rtc {
namespace {

// Calls fn(element, decoder) on each SCTP decoder and encoder in webrtc.
template <typename Fn>
void EachSctpElement(GstElement* webrtc, Fn fn) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    const char* name = f ? GST_OBJECT_NAME(f) : "";
    bool dec = std::strcmp(name, "sctpdec") == 0;
    if (dec || std::strcmp(name, "sctpenc") == 0) fn(e, dec);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

// Calls fn on each source pad of e. Pads added meanwhile make the iterator start over: fn must
// bear a second call for a pad.
template <typename Fn>
void EachSource(GstElement* e, Fn fn) {
  GstIterator* pads = gst_element_iterate_src_pads(e);
  GValue pad = G_VALUE_INIT;
  for (GstIteratorResult r;
       (r = gst_iterator_next(pads, &pad)) != GST_ITERATOR_DONE && r != GST_ITERATOR_ERROR;) {
    if (r == GST_ITERATOR_RESYNC) {
      gst_iterator_resync(pads);
      continue;
    }
    fn(GST_PAD(g_value_get_object(&pad)));
    g_value_reset(&pad);
  }
  g_value_unset(&pad);
  gst_iterator_free(pads);
}

void DropReconfigure(GstPad* pad) {
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      +[](GstPad*, GstPadProbeInfo* info, gpointer) {
        return GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_RECONFIGURE
                   ? GST_PAD_PROBE_DROP
                   : GST_PAD_PROBE_OK;
      },
      nullptr, nullptr);
}

void DropInput(GstElement* dec) {
  GstPad* in = gst_element_get_static_pad(dec, "sink");
  if (!in) return;
  gst_pad_add_probe(
      in, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      +[](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
  // A packet already past the probe goes into the SCTP stack under the pad's stream lock: once
  // we hold it, the last one is through.
  GST_PAD_STREAM_LOCK(in);
  GST_PAD_STREAM_UNLOCK(in);
  gst_object_unref(in);
}

}  // namespace

void QuiesceSctp(GstElement* webrtc) {
  if (!webrtc) return;
  EachSctpElement(webrtc, [](GstElement* e, bool dec) {
    EachSource(e, DropReconfigure);
    if (dec) DropInput(e);
  });
}

void StopSctpTasks(GstElement* webrtc) {
  if (!webrtc) return;
  EachSctpElement(webrtc, [](GstElement* e, bool) {
    EachSource(e, [e](GstPad* pad) {
      if (!GST_PAD_TASK(pad)) return;
      // The pad is inactive now and refuses a flush sent to it; its own event function takes
      // one and sets its queue flushing, which lets the task's wait return.
      if (GstPadEventFunction fn = GST_PAD_EVENTFUNC(pad)) {
        fn(pad, GST_OBJECT(e), gst_event_new_flush_start());
      }
      gst_pad_stop_task(pad);
    });
  });
}

}  // namespace orvane::rtc
