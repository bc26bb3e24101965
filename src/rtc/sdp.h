// rtc/sdp.h: the edits the host makes to its offer text before it goes to the viewer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/ip.h"

namespace orvane::rtc {

// Keeps only the a=candidate lines for UDP over IPv4 whose address passes the filter; every
// other line stays as it is.
std::string FilterCandidates(const std::string& sdp, const std::function<bool(const IP&)>& ok);

struct TrackName {
  std::string stream_id, track_id;
};

// Names the track of each audio or video section, in order: an "a=msid:" line after its
// "a=mid:" line and the same ids in its "a=ssrc:... msid:" lines (webrtcbin announces only the
// stream id, with its own transceiver name as the track id).
std::string NameTracks(const std::string& sdp, const std::vector<TrackName>& names);

}  // namespace orvane::rtc
