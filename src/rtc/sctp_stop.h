// rtc/sctp_stop.h: what a webrtcbin's SCTP elements need before its pipeline stops.
#pragma once

#include <gst/gst.h>

namespace orvane::rtc {

// Readies the SCTP elements inside webrtc (a webrtcbin) for the pipeline's stop, called right
// before it goes to NULL: from its return on, no packet of the peer reaches the SCTP stack, and
// no element restarts an SCTP pad's task.
//
// The SCTP encoder and decoder serve one association. Stopping, the encoder resets every
// stream it sent on, and a peer still there answers by resetting its own; the association
// reports those resets (and whatever else the peer sends) to the decoder from the threads that
// feed it, while the decoder is already stopping its pads. A pad it makes or restarts in that
// moment keeps a task waiting on a queue nobody flushes, and the decoder's stop then joins that
// task for ever (or frees a pad still in use). With no packet coming in, nothing reaches the
// decoder while it stops.
//
// Both elements also restart a source pad's task, and let its queue wait again, on every
// reconfigure event that reaches the pad. Those come from downstream at any time (a DTLS
// handshake finishing links the SRTP encoder, and the transport's funnel passes the event up
// to all its inputs); one that arrives while the element stops, or after, leaves a task that
// the element's stop or its disposal joins for ever.
void QuiesceSctp(GstElement* webrtc);

// After the pipeline went to NULL: stops any SCTP source pad task that was restarted all the
// same, flushing its queue the way a flush would, so that disposing of the pipeline does not
// join a task that waits for ever.
void StopSctpTasks(GstElement* webrtc);

}  // namespace orvane::rtc
