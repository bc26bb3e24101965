#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "rtc/peer_impl.h"
#include "rtc/strand.h"
#include "rtc/track.h"

namespace orvane::rtc {
namespace {

using namespace std::chrono_literals;

// The receiving end of one session's pad, in place of webrtcbin: records what arrives (lists
// and lone buffers, with their packet counts) and, while held, keeps the pushing thread inside
// its chain function, as a session whose send path is stuck would.
class Receiver {
 public:
  explicit Receiver(GstPad* ours) : pad_(gst_pad_new("sink", GST_PAD_SINK)) {
    gst_pad_set_element_private(pad_, this);
    gst_pad_set_chain_list_function(
        pad_, +[](GstPad* p, GstObject*, GstBufferList* list) {
          static_cast<Receiver*>(gst_pad_get_element_private(p))
              ->Got(gst_buffer_list_length(list), true);
          gst_buffer_list_unref(list);
          return GST_FLOW_OK;
        });
    gst_pad_set_chain_function(
        pad_, +[](GstPad* p, GstObject*, GstBuffer* buf) {
          static_cast<Receiver*>(gst_pad_get_element_private(p))->Got(1, false);
          gst_buffer_unref(buf);
          return GST_FLOW_OK;
        });
    gst_pad_set_event_function(
        pad_, +[](GstPad*, GstObject*, GstEvent* e) -> gboolean {
          gst_event_unref(e);
          return TRUE;
        });
    gst_pad_set_active(pad_, TRUE);
    EXPECT_EQ(gst_pad_link(ours, pad_), GST_PAD_LINK_OK);
  }
  ~Receiver() {
    Release();
    gst_pad_set_active(pad_, FALSE);
    gst_object_unref(pad_);
  }

  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits until that many lists arrived.
  bool WaitForLists(int n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return lists_ >= n; });
  }
  bool WaitUntilInside(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return inside_; });
  }
  int lists() {
    std::lock_guard lock(mu_);
    return lists_;
  }
  int alone() {
    std::lock_guard lock(mu_);
    return alone_;
  }
  std::vector<int> sizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }

 private:
  void Got(int n, bool list) {
    std::unique_lock lock(mu_);
    inside_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    inside_ = false;
    if (list) {
      ++lists_;
      sizes_.push_back(n);
    } else {
      ++alone_;
    }
    cv_.notify_all();
  }

  GstPad* const pad_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, inside_ = false;
  int lists_ = 0, alone_ = 0;
  std::vector<int> sizes_;
};

proto::RtpPacket Packet(uint16_t seq, uint32_t ts, bool marker) {
  std::vector<uint8_t> b = {0x80,
                            uint8_t((marker ? 0x80 : 0) | 96),
                            uint8_t(seq >> 8),
                            uint8_t(seq),
                            uint8_t(ts >> 24),
                            uint8_t(ts >> 16),
                            uint8_t(ts >> 8),
                            uint8_t(ts),
                            1,
                            2,
                            3,
                            4,
                            0x65,
                            0xAA};
  return *proto::RtpPacket::Parse(std::move(b));
}

struct Session {
  std::shared_ptr<SinkLink> link = std::make_shared<SinkLink>();
  GstPad* pad;
  std::unique_ptr<Receiver> receiver;
  std::shared_ptr<SendSink> sink;

  Session(Pool& pool, bool video, GstCaps* caps) : pad(NewSenderPad("t", caps)) {
    receiver = std::make_unique<Receiver>(pad);
    link->sending = true;
    sink = std::make_shared<SendSink>(GST_PAD(gst_object_ref(pad)), nullptr, 0,
                                      CopyParams{0x11223344, 96, 0}, video, link, pool.NewStrand());
  }
  ~Session() {
    receiver->Release();
    sink->Stop();
    sink.reset();
    receiver.reset();
    gst_object_unref(pad);
  }
};

class SendSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    caps_ = gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96");
  }
  void TearDown() override { gst_caps_unref(caps_); }
  GstCaps* caps_ = nullptr;
};

TEST_F(SendSinkTest, EachFrameGoesOutAsOneList) {
  Pool pool(2);
  struct Case {
    const char* name;
    bool video;
    // Packets as (timestamp, marker); a frame ends with its marker or when the timestamp moves.
    std::vector<std::pair<uint32_t, bool>> packets;
    std::vector<int> lists;
  };
  const Case cases[] = {
      {"frames end at the marker",
       true,
       {{10, false}, {10, false}, {10, true}, {20, true}},
       {3, 1}},
      {"a lost marker ends the frame at the next timestamp",
       true,
       {{10, false}, {10, false}, {20, false}, {20, true}},
       {2, 2}},
      {"sound: every packet at once", false, {{10, false}, {20, false}, {30, true}}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(pool, c.video, caps_);
    uint16_t seq = 0;
    for (auto [ts, marker] : c.packets) s.sink->Write(Packet(++seq, ts, marker));
    ASSERT_TRUE(s.receiver->WaitForLists(int(c.lists.size()), 10s));
    EXPECT_EQ(s.receiver->sizes(), c.lists);
    EXPECT_EQ(s.receiver->alone(), 0);
  }
}

TEST_F(SendSinkTest, ASessionStuckInItsSendPathHoldsUpNeitherTheWriterNorTheOthers) {
  Pool pool(2);
  auto track = *SharedTrack::Create("v", "v", {"video/H264", 90000, 0, "", {}});
  Session stuck(pool, true, caps_), other(pool, true, caps_);
  track->Attach(stuck.sink);
  track->Attach(other.sink);
  stuck.receiver->Hold();

  // Twice as many frames as a session may have waiting, each once the other session has sent
  // the one before, as frames come from an encoder: the writer returns from each at once (it
  // would hang here otherwise), the other session sends every one of them.
  const int frames = 64;
  uint16_t seq = 0;
  for (int f = 0; f < frames; ++f) {
    for (int p = 0; p < 3; ++p) track->WriteRTP(Packet(++seq, uint32_t(f * 3000), p == 2));
    if (f == 0) {
      ASSERT_TRUE(stuck.receiver->WaitUntilInside(10s));
    }
    ASSERT_TRUE(other.receiver->WaitForLists(f + 1, 10s)) << "frame " << f;
  }
  EXPECT_EQ(stuck.receiver->lists(), 0);

  // Released, the stuck session sends what it kept; what came while it was that far behind was
  // dropped, not queued without end.
  stuck.receiver->Release();
  const uint64_t dropped = stuck.sink->dropped();
  EXPECT_GT(dropped, 0u);
  ASSERT_TRUE(stuck.receiver->WaitForLists(frames - int(dropped), 10s));
  EXPECT_EQ(other.sink->dropped(), 0u);
  track->Detach(stuck.sink.get());
  track->Detach(other.sink.get());
}

}  // namespace
}  // namespace orvane::rtc
