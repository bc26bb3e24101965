// proto/lan_peer.h: the discovery datagram that hosts and viewers exchange on the LAN.
//
// One UDP datagram on port 27801 holds one JSON object: a host's announcement of itself, or a
// viewer's query {"Q":"who"}. Keys are the field names themselves; every key whose value is
// empty, zero or false is left out. Readers match keys without regard to case, ignore unknown
// ones and drop a datagram whose values have the wrong type or are out of range.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace orvane::proto {

inline constexpr uint16_t kDiscoveryPort = 27801;
inline constexpr char kQueryWho[] = "who";

struct LANPeer {
  std::string Q;     // "who" in a viewer's query; absent in announcements
  std::string ID;    // host ID
  std::string Name;  // host name
  std::string Addr;  // the sender's IP address, filled in by the receiver
  int Port = 0;      // the host's HTTPS port
  std::string Fingerprint;
  int Mons = 0;  // number of monitors
  bool Paused = false;
  std::string Mode;        // "local" or "remote"
  std::string MAC;         // for waking: 0a:1b:2c:3d:4e:5f
  Time Seen = ZeroTime();  // when it was last heard, filled in by the receiver

  bool operator==(const LANPeer&) const = default;
};

// The JSON object with the empty fields left out, keys in field order.
OrderedJson ToJson(const LANPeer& p);
// The datagram text: ToJson in compact form.
std::string Encode(const LANPeer& p);

// Reads a datagram's object. Wrong types and absurd numbers (a port outside 0..65535, a monitor
// count outside 0..255) are errors, so the datagram is dropped as a whole.
Result<LANPeer> LANPeerFromJson(const Json& j);
// Parses a datagram: it must be exactly one JSON object.
Result<LANPeer> DecodeLANPeer(std::string_view datagram);

}  // namespace orvane::proto
