// app/bridge.h: the stream bridge between the window's WebSocket and a host's.
//
// The window never talks to a host itself: the bridge copies signalling messages both ways and
// changes exactly one, the window's `auth`, into which it writes this device's key, its
// signature over the host's challenge and its name, so that the private key never reaches the
// page. Each bridge runs its two copying directions as two threads that Copy owns and joins;
// the calling thread only waits for the first of them to end, then drops both sockets.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/ws.h"
#include "base/context.h"
#include "base/json.h"

namespace orvane::app {

inline constexpr size_t kMaxMessage = 1 << 20;
inline constexpr auto kWindowWriteLimit = std::chrono::seconds(10);

// Texts the bridge sends to the window in its `error` message.
namespace bridge_text {
inline constexpr std::string_view kNotAvailable = "This computer is not available right now.";
inline constexpr std::string_view kLeft = "This computer left the network.";
inline constexpr std::string_view kMismatch =
    "This is not the computer it says it is (certificate mismatch). Not connected.";
inline constexpr std::string_view kAnsweredAsOther =
    "This computer answered as another computer, so Orvane Remote did not sign in to it. Not "
    "connected.";
}  // namespace bridge_text

// What the bridge writes into the window's auth.
struct Identity {
  std::string public_key;
  std::function<std::string(std::string_view)> sign;
  std::string name;
  std::string invite;  // empty: no invite
  std::string token;   // empty: not signed in
  // The host id the dialled entry stands for: a hello naming another id is a host passing on
  // someone else's challenge, and this device does not sign it.
  std::string expect_host_id;
};

// The text a device signs to answer a host's challenge.
std::string AuthPayload(std::string_view host_id, std::string_view nonce);

// The window's auth with this device's fields set (whatever the window put there is
// overwritten); `token` only with an invite, the one use a host has for it.
std::string RewriteAuth(const Json& auth, const Identity& id, std::string_view host_id,
                        std::string_view nonce);

// Sends {"t":"error","error":text} and closes normally.
void SendError(WS& window, std::string_view text);

// Copies messages both ways until either side ends, then drops both connections.
void Copy(WS& window, WS& host, const Identity& id);

}  // namespace orvane::app
