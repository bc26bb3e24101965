#include "rtc/transport_feedback.h"

#include <gst/rtp/gstrtcpbuffer.h>

namespace orvane::rtc {
namespace {

// A transport-cc report (draft-holmer-rmcat-transport-wide-cc-extensions): RTPFB, FMT 15.
bool IsTransportCC(GstRTCPPacket* p) {
  return gst_rtcp_packet_get_type(p) == GST_RTCP_TYPE_RTPFB &&
         gst_rtcp_packet_fb_get_type(p) == GST_RTCP_RTPFB_TYPE_TWCC;
}

// How many of the buffer's packets are transport-cc reports, and how many are not.
void Count(GstBuffer* buf, int* twcc, int* other) {
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  *twcc = *other = 0;
  if (!gst_rtcp_buffer_map(buf, GST_MAP_READ, &rtcp)) return;
  GstRTCPPacket p;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &p); more;
       more = gst_rtcp_packet_move_to_next(&p)) {
    ++(IsTransportCC(&p) ? *twcc : *other);
  }
  gst_rtcp_buffer_unmap(&rtcp);
}

}  // namespace

TakenFeedback TakeTransportFeedback(GstBuffer** buf) {
  TakenFeedback out;
  int twcc = 0, other = 0;
  Count(*buf, &twcc, &other);
  if (twcc == 0) return out;
  out.transport_cc = twcc;
  // Chromium sends its reports on their own, several times for each other packet: most
  // buffers go whole, without a copy.
  if (other == 0) {
    out.empty = true;
    return out;
  }
  *buf = gst_buffer_make_writable(*buf);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(*buf, GST_MAP_READWRITE, &rtcp)) return out;
  GstRTCPPacket p;
  gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &p);
  while (more)
    more = IsTransportCC(&p) ? gst_rtcp_packet_remove(&p) : gst_rtcp_packet_move_to_next(&p);
  gst_rtcp_buffer_unmap(&rtcp);  // shrinks the buffer to what is left
  return out;
}

bool FilterTransportFeedback(GstElement* rtpbin, std::function<void(int reports)> answered) {
  GstPad* pad = gst_element_get_static_pad(rtpbin, "recv_rtcp_sink_0");
  if (!pad) return false;
  using Answered = std::function<void(int)>;
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      +[](GstPad*, GstPadProbeInfo* info, gpointer user) -> GstPadProbeReturn {
        GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
        TakenFeedback taken = TakeTransportFeedback(&buf);
        GST_PAD_PROBE_INFO_DATA(info) = buf;
        if (taken.transport_cc > 0) (*static_cast<Answered*>(user))(taken.transport_cc);
        return taken.empty ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
      },
      new Answered(std::move(answered)),
      +[](gpointer user) { delete static_cast<Answered*>(user); });
  gst_object_unref(pad);
  return true;
}

}  // namespace orvane::rtc
