// A viewer's WebRTC end made of a second webrtcbin: it answers the host's offer, receives every
// track into fake sinks and accepts the host's data channels. Far cheaper to start than a
// browser, so that tests can run hundreds of real sessions (ICE, DTLS, SCTP and media over
// loopback) one after another.
//
// Not thread-safe: one test thread makes, answers, waits and closes. Close (or destruction)
// stops the pipeline and gives everything back, like a page closing its RTCPeerConnection: the
// host sees the SCTP association break.
#pragma once

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include "rtc/sctp_stop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::testing {

class WebrtcbinViewer {
 public:
  // ICE takes its port from [min_port, max_port] and offers 127.0.0.1 only.
  WebrtcbinViewer(int min_port, int max_port) {
    static std::once_flag init;
    std::call_once(init, [] { gst_init(nullptr, nullptr); });
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc_) {
      error_ = "no webrtcbin";
      return;
    }
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    g_object_set(ice, "ice-tcp", FALSE, "min-rtp-port", guint(min_port), "max-rtp-port",
                 guint(max_port), nullptr);
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    g_object_unref(ice);
    g_object_set(agent, "upnp", FALSE, nullptr);
    NiceAddress addr;
    nice_address_init(&addr);
    nice_address_set_from_string(&addr, "127.0.0.1");
    nice_agent_add_local_address(agent, &addr);
    g_object_unref(agent);

    // Messages are of no interest, but a bus without a handler keeps every one of them; a
    // handler that drops one must unref it.
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(
        bus,
        +[](GstBus*, GstMessage* msg, gpointer) {
          gst_message_unref(msg);
          return GST_BUS_DROP;
        },
        nullptr, nullptr);
    gst_object_unref(bus);

    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer p) {
                       static_cast<WebrtcbinViewer*>(p)->PadAdded(pad);
                     }),
                     this);
    g_signal_connect(webrtc_, "on-data-channel",
                     G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer p) {
                       static_cast<WebrtcbinViewer*>(p)->Channel(ch);
                     }),
                     this);
    for (const Watched& w : Watches()) {
      g_signal_connect(webrtc_, (std::string("notify::") + w.property).c_str(),
                       G_CALLBACK(+[](GstElement* e, GParamSpec* spec, gpointer p) {
                         static_cast<WebrtcbinViewer*>(p)->StateChanged(e, spec);
                       }),
                       this);
    }
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      error_ = "start the viewer pipeline";
    }
  }
  ~WebrtcbinViewer() { Close(); }
  WebrtcbinViewer(const WebrtcbinViewer&) = delete;
  WebrtcbinViewer& operator=(const WebrtcbinViewer&) = delete;

  const std::string& error() const { return error_; }

  // The answer to offer with every candidate gathered; empty with error() set on failure.
  std::string Answer(const std::string& offer,
                     std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (!error_.empty()) return {};
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offer.data()),
                                     guint(offer.size()), msg) != GST_SDP_OK) {
      gst_sdp_message_free(msg);
      error_ = "offer does not parse";
      return {};
    }
    GstWebRTCSessionDescription* desc =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, p);
    gst_webrtc_session_description_free(desc);
    gst_promise_wait(p);
    gst_promise_unref(p);

    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, p);
    GstWebRTCSessionDescription* answer = nullptr;
    if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED && gst_promise_get_reply(p)) {
      gst_structure_get(gst_promise_get_reply(p), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                        &answer, nullptr);
    }
    gst_promise_unref(p);
    if (!answer) {
      error_ = "no answer from the viewer's webrtcbin";
      return {};
    }
    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", answer, p);
    gst_webrtc_session_description_free(answer);
    gst_promise_wait(p);
    gst_promise_unref(p);

    if (!WaitUntil(limit, [&] { return gathered_.load(); })) {
      error_ = "viewer's candidate gathering did not complete";
      return {};
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_, "local-description", &local, nullptr);
    if (!local) {
      error_ = "no local description";
      return {};
    }
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return out;
  }

  // Until the connection is up, media arrived and the host's channels are open.
  bool WaitStreaming(std::chrono::seconds limit) {
    return WaitUntil(limit, [&] { return connected_ && buffers_ > 0 && opened_ > 0; });
  }
  int buffers() const { return buffers_; }
  // Until n of the host's channels are open.
  bool WaitOpen(int n, std::chrono::seconds limit) {
    return WaitUntil(limit, [&] { return opened_ >= n; });
  }

  // Sends a text message on the host's channel with that label; false when there is none or
  // it is not open. Messages queue in the viewer's SCTP stack as in a browser's.
  bool Send(const std::string& label, const std::string& text) {
    GstWebRTCDataChannel* ch = nullptr;
    {
      std::lock_guard lock(mu_);
      for (GstWebRTCDataChannel* c : channels_) {
        gchar* l = nullptr;
        g_object_get(c, "label", &l, nullptr);
        bool match = l && label == l;
        g_free(l);
        if (match) ch = GST_WEBRTC_DATA_CHANNEL(g_object_ref(c));
      }
    }
    if (!ch) return false;
    GError* err = nullptr;
    bool ok = gst_webrtc_data_channel_send_string_full(ch, text.c_str(), &err);
    if (err) g_error_free(err);
    g_object_unref(ch);
    return ok;
  }
  // Waits until a text message the host sent on any channel satisfies pred.
  template <typename Pred>
  bool WaitMessage(std::chrono::seconds limit, Pred pred) {
    return WaitUntil(limit, [&] {
      for (const std::string& m : messages_)
        if (pred(m)) return true;
      return false;
    });
  }

  // From now on nothing of the viewer's media, DTLS or SCTP leaves it (only its ICE agent,
  // which sends on its own, still answers checks). Closed after this, the viewer is gone as a
  // killed process is: no goodbye on any channel, and then no answer either.
  void Silence() {
    if (!pipeline_) return;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline_));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* el = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* f = gst_element_get_factory(el);
      if (f && std::string_view(GST_OBJECT_NAME(f)) == "nicesink") {
        GstPad* in = gst_element_get_static_pad(el, "sink");
        gst_pad_add_probe(
            in, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            +[](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr,
            nullptr);
        gst_object_unref(in);
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }

  void Close() {
    if (!pipeline_) return;
    // As the host's connection does, or a close racing the host's stream resets may never
    // return.
    rtc::QuiesceSctp(webrtc_);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    rtc::StopSctpTasks(webrtc_);
    if (webrtc_) g_signal_handlers_disconnect_by_data(webrtc_, this);
    std::vector<GstWebRTCDataChannel*> channels;
    {
      std::lock_guard lock(mu_);
      channels.swap(channels_);
    }
    for (GstWebRTCDataChannel* ch : channels) {
      g_signal_handlers_disconnect_by_data(ch, this);
      g_object_unref(ch);
    }
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    webrtc_ = nullptr;
  }

 private:
  // The states of webrtcbin that waits look at: each one's flag tells whether the state is the
  // one waited for.
  struct Watched {
    const char* property;
    int reached;
    std::atomic<bool> WebrtcbinViewer::*flag;
  };
  static std::span<const Watched> Watches() {
    static constexpr Watched kWatched[] = {
        {"ice-gathering-state", GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE,
         &WebrtcbinViewer::gathered_},
        {"connection-state", GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED,
         &WebrtcbinViewer::connected_},
    };
    return kWatched;
  }
  // Read on webrtcbin's thread, where it notifies: a waiter that asked for the property while
  // holding mu_ would deadlock with a notification that waits for mu_.
  void StateChanged(GstElement* e, GParamSpec* spec) {
    const char* name = g_param_spec_get_name(spec);
    for (const Watched& w : Watches()) {
      if (std::string_view(name) != w.property) continue;
      int state = 0;  // an enum property reads as a gint
      g_object_get(e, w.property, &state, nullptr);
      this->*w.flag = state == w.reached;
    }
    Changed();
  }
  template <typename Pred>
  bool WaitUntil(std::chrono::seconds limit, Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }
  void Changed() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }
  // On a streaming thread: the incoming RTP goes to a sink that counts buffers.
  void PadAdded(GstPad* pad) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), sink);
    GstPad* in = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        in, GST_PAD_PROBE_TYPE_BUFFER,
        +[](GstPad*, GstPadProbeInfo*, gpointer p) {
          auto* self = static_cast<WebrtcbinViewer*>(p);
          if (self->buffers_++ == 0) self->Changed();
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    gst_pad_link(pad, in);
    gst_object_unref(in);
    gst_element_sync_state_with_parent(sink);
  }

  // On webrtcbin's thread.
  void Channel(GstWebRTCDataChannel* ch) {
    {
      std::lock_guard lock(mu_);
      channels_.push_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch)));
    }
    GstWebRTCDataChannelState st;
    g_object_get(ch, "ready-state", &st, nullptr);
    if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
      ++opened_;
      Changed();
    }
    g_signal_connect(ch, "on-message-string",
                     G_CALLBACK(+[](GstWebRTCDataChannel*, const gchar* text, gpointer p) {
                       auto* self = static_cast<WebrtcbinViewer*>(p);
                       {
                         std::lock_guard lock(self->mu_);
                         self->messages_.emplace_back(text ? text : "");
                       }
                       self->cv_.notify_all();
                     }),
                     this);
    g_signal_connect(ch, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer p) {
                       auto* self = static_cast<WebrtcbinViewer*>(p);
                       ++self->opened_;
                       self->Changed();
                     }),
                     this);
  }

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;                 // owned by the pipeline
  std::vector<GstWebRTCDataChannel*> channels_;  // owned references; mu_
  std::vector<std::string> messages_;            // what the host sent; mu_
  std::string error_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int> buffers_{0}, opened_{0};
  std::atomic<bool> gathered_{false}, connected_{false};
};

}  // namespace orvane::testing
