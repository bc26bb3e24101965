/*
 * Checks two rewrites of SDP text by comparing whole output strings, so line order, CRLF endings
 * and untouched lines count as much as the edited ones. One drops ICE candidates by transport and
 * address, the other puts track names into the media sections.
 */
#include "rtc/sdp.h"

#include <gtest/gtest.h>

namespace orvane::rtc {
namespace {

TEST(Sdp, FilterCandidatesKeepsUdpIPv4ThatPasses) {
  const std::string sdp =
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=candidate:1 1 UDP 2015364095 127.0.0.1 40037 typ host\r\n"
      "a=candidate:2 1 UDP 2015363327 192.168.1.5 40038 typ host\r\n"
      "a=candidate:3 1 UDP 2015363327 203.0.113.9 40039 typ host\r\n"
      "a=candidate:4 1 TCP 1015363327 192.168.1.5 9 typ host tcptype active\r\n"
      "a=candidate:5 1 UDP 2015363327 fe80::1 40040 typ host\r\n"
      "a=mid:video0\r\n";
  // Candidate 3 fails this predicate. Candidate 4 has the same address as the kept candidate 2, so
  // only its TCP transport can rule it out.
  auto private_only = [](const IP& ip) { return ip.IsPrivate() || ip.IsLoopback(); };
  EXPECT_EQ(FilterCandidates(sdp, private_only),
            "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
            "a=candidate:1 1 UDP 2015364095 127.0.0.1 40037 typ host\r\n"
            "a=candidate:2 1 UDP 2015363327 192.168.1.5 40038 typ host\r\n"
            "a=mid:video0\r\n");
}

TEST(Sdp, NameTracksPerMediaSection) {
  const std::string sdp =
      "v=0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=ssrc:11 msid:mon-0 webrtctransceiver7\r\n"
      "a=mid:video0\r\n"
      "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=msid:old old\r\n"
      "a=ssrc:22 msid:audio webrtctransceiver8\r\n"
      "a=mid:audio1\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=mid:application2\r\n";
  // The names match the id after msid: in the a=ssrc lines, not the mids. Video gains an a=msid
  // line after its mid, audio loses its old one and gets a new one there, and the unnamed
  // application section stays as it was.
  EXPECT_EQ(NameTracks(sdp, {{"mon-0", "mon-0"}, {"audio", "audio"}}),
            "v=0\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
            "a=ssrc:11 msid:mon-0 mon-0\r\n"
            "a=mid:video0\r\n"
            "a=msid:mon-0 mon-0\r\n"
            "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"
            "a=ssrc:22 msid:audio audio\r\n"
            "a=mid:audio1\r\n"
            "a=msid:audio audio\r\n"
            "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
            "a=mid:application2\r\n");
}

}  // namespace
}  // namespace orvane::rtc
