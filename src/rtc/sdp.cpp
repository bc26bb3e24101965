/*
 * Rewrites SDP text line by line. Both edits walk their input with the same splitter, which hands
 * over each line apart from its line end, and append what they keep to a fresh string. Untouched
 * lines therefore come out byte for byte, whichever line end they use.
 */
#include "rtc/sdp.h"

#include <sstream>
#include <string_view>

#include "base/strings.h"

namespace orvane::rtc {
namespace {

// Calls fn for each line with its end of line ("\r\n", "\n" or none).
template <class Fn>
void Lines(const std::string& text, Fn fn) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    size_t next = end == std::string::npos ? text.size() : end + 1;
    size_t body = next;
    // The end is peeled off backwards, at most one \n and then one \r: for "a=x\r\n" next is 5 and
    // body 3. A last line without an end gets an empty eol.
    if (body > at && text[body - 1] == '\n') --body;
    if (body > at && text[body - 1] == '\r') --body;
    fn(std::string_view(text.data() + at, body - at),
       std::string_view(text.data() + body, next - body));
    at = next;
  }
}

}  // namespace

std::string FilterCandidates(const std::string& sdp, const std::function<bool(const IP&)>& ok) {
  std::string out;
  out.reserve(sdp.size());
  Lines(sdp, [&](std::string_view line, std::string_view eol) {
    if (line.starts_with("a=candidate:")) {
      // a=candidate:<foundation> <component> <transport> <priority> <address> <port> typ ...
      std::istringstream in{std::string(line.substr(12))};
      std::string foundation, component, transport, priority, address;
      in >> foundation >> component >> transport >> priority >> address;
      auto ip = IP::Parse(address);
      // Returning here drops the line together with its end. The caller's filter runs last, so it
      // sees only IPv4 addresses of UDP candidates.
      if (!EqualFold(transport, "udp") || !ip || !ip->Is4() || !ok(*ip)) return;
    }
    out.append(line).append(eol);
  });
  return out;
}

std::string NameTracks(const std::string& sdp, const std::vector<TrackName>& names) {
  std::string out;
  out.reserve(sdp.size() + 64 * names.size());
  int section = -1;  // index among audio and video sections; -1 outside them
  int media = -1;
  Lines(sdp, [&](std::string_view line, std::string_view eol) {
    if (line.starts_with("m=")) {
      bool av = line.starts_with("m=audio") || line.starts_with("m=video");
      // Other sections don't use up a name: audio, application, video give 0, -1, 1.
      section = av ? ++media : -1;
    }
    const TrackName* name =
        section >= 0 && size_t(section) < names.size() ? &names[section] : nullptr;
    if (name && line.starts_with("a=msid:")) return;  // replaced by ours
    if (name && line.starts_with("a=ssrc:")) {
      // Lines with other ssrc attributes, such as cname, fall through and are copied.
      auto at = line.find(" msid:");
      if (at != std::string_view::npos) {
        out.append(line.substr(0, at)).append(" msid:").append(name->stream_id).append(" ");
        out.append(name->track_id).append(eol);
        return;
      }
    }
    out.append(line).append(eol);
    if (name && line.starts_with("a=mid:")) {
      out.append("a=msid:").append(name->stream_id).append(" ").append(name->track_id);
      out.append(eol);
    }
  });
  return out;
}

}  // namespace orvane::rtc
