/*
 * Builds the server list for one account, deriving the TURN credential from the clock and the
 * secret on each call, so nothing is stored.
 */
#include "account/ice.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"

namespace orvane::account {

std::string TURNCredential(std::string_view secret, std::string_view username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), int(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &len);
  return crypto::Base64(std::string_view(reinterpret_cast<const char*>(mac), len));
}

Json ICEServers(const ICESettings& s, int64_t account, Time now) {
  Json servers = Json::array();
  if (!s.stun.empty()) servers.push_back({{"urls", s.stun}});
  if (!s.turn.empty() && !s.secret.empty()) {
    // With now at 1000 s and a ttl of 43200 s, account 7 gets the user name "44200:7". The
    // credential is computed over exactly that string, so the two belong together.
    auto expiry = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()) + s.ttl;
    std::string user = std::to_string(expiry.count()) + ":" + std::to_string(account);
    servers.push_back(
        {{"urls", s.turn}, {"username", user}, {"credential", TURNCredential(s.secret, user)}});
  }
  return servers;
}

}  // namespace orvane::account
