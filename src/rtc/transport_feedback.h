// rtc/transport_feedback.h: transport-wide congestion feedback, taken out of what the viewer
// sends before GStreamer's RTP session sees it.
//
// Why: the RTP session of GStreamer 1.22 keeps every packet a transport-cc report names in an
// array for its statistics, and prunes that array only by a window of packets whose send time it
// recorded itself. It records send times only for packets it numbers, and ours carry our own
// number (see rtp_copy.h), so nothing is ever pruned: some 56 bytes per packet sent, for as long
// as the session lasts (about 1 MB a viewer every 20 s at 8 Mbit/s), and a statistics pass over
// all of it at every report. Nothing here reads those statistics: what we need of the feedback is
// that it came.
#pragma once

#include <gst/gst.h>

#include <functional>

namespace orvane::rtc {

struct TakenFeedback {
  int transport_cc = 0;  // transport-cc reports removed
  bool empty = false;    // nothing else was in the buffer: it is to be dropped as a whole
};

// Removes every transport-cc report (RTPFB, FMT 15) from a received compound RTCP buffer and
// leaves the other packets in their order. *buf is replaced by a writable buffer when something
// is removed and something else remains; a buffer without such reports is left as it was, as is
// one that is not RTCP.
TakenFeedback TakeTransportFeedback(GstBuffer** buf);

// Puts TakeTransportFeedback in front of the RTP session of a webrtcbin's rtpbin (the RTCP that
// reaches its recv_rtcp_sink_0, the one session of a bundled connection). answered runs on the
// streaming thread, once for each buffer that carried reports, with their number, as long as the
// pad lives; it must not block. Returns whether the pad was there.
bool FilterTransportFeedback(GstElement* rtpbin, std::function<void(int reports)> answered);

}  // namespace orvane::rtc
