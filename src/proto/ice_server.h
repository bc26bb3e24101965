// proto/ice_server.h: one STUN or TURN server, as the sign-in service hands them out for a
// relayed call and as the WebRTC engine takes them for a peer connection.
#pragma once

#include <string>
#include <vector>

namespace orvane::proto {

// urls: "stun:host:port", "turn:host:port?transport=udp", "turns:..."; the credentials only
// for TURN.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

}  // namespace orvane::proto
