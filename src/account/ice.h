// account/ice.h: the STUN/TURN servers the service hands out (GET /api/ice).
//
// With a coturn shared secret (coturn's use-auth-secret / static-auth-secret), every answer
// carries fresh time-limited TURN credentials in the usual scheme: the user name is the expiry
// time in Unix seconds, a colon and the account's number; the credential is the standard
// base64 of HMAC-SHA1 over the user name, keyed with the secret. coturn checks both without
// asking us.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvane::account {

struct ICESettings {
  std::vector<std::string> stun;  // "stun:host:port"
  std::vector<std::string> turn;  // "turn:host:port?transport=udp", ...
  std::string secret;             // empty: TURN servers are not handed out
  std::chrono::seconds ttl{12 * 3600};
};

// base64(HMAC-SHA1(secret, username)).
std::string TURNCredential(std::string_view secret, std::string_view username);

// The answer's `servers` list for account at now.
Json ICEServers(const ICESettings& s, int64_t account, Time now);

}  // namespace orvane::account
