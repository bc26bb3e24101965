// host/service_wire.h: what the host sends to the sign-in service and reads back, as values.
//
// Pure functions and small value types, free of sockets and of the Host, so that the addresses,
// the answers' decoding, the trusted-list comparison and the retry series are tested on their
// own. Answers come from a service the host does not control: every decoder takes any text and
// fails (or ignores the message) rather than trusting a shape. Safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/ip.h"
#include "proto/device.h"
#include "proto/ice_server.h"

namespace orvane::host {

// The text of every refusal because of local-only mode.
inline constexpr char kLocalOnlyRefusal[] =
    "Local-only mode: the sign-in service is not on this network";
// A request to the service gets this long, the opening of a WebSocket to it kLinkOpenLimit.
inline constexpr auto kServiceLimit = std::chrono::seconds(10);
inline constexpr auto kLinkOpenLimit = std::chrono::seconds(15);
// The browser requests the host forwards: the body read, the answer passed back.
inline constexpr size_t kProxyRequestLimit = 16384;
inline constexpr size_t kProxyAnswerLimit = 1048576;
// A service answer the host itself reads (sign-in, trusted list, ICE list) beyond this is
// refused: the longest real one is a few kilobytes per device.
inline constexpr size_t kServiceAnswerLimit = 1048576;
// Relayed calls served at the same time; a further call is dropped.
inline constexpr int kMaxRelayedCalls = 8;

// A service address: "scheme://host[:port][/path]". port is 0 when none is given.
struct ServiceURL {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6
  int port = 0;
  std::string path;  // "" or beginning with "/"
  // The port to dial: the given one, else 443 for https and 80 otherwise.
  int PortOrDefault() const;
};
// None when text does not parse or names no host.
std::optional<ServiceURL> ParseServiceURL(std::string_view text);

// Whether a name that resolved to addrs is on this network: at least one address, and every one
// loopback or private.
bool OnlyLocalAddresses(const std::vector<IP>& addrs);

// Query escaping as HTML forms do it: letters, digits and "-_.~" stay, a space becomes "+",
// every other byte %XX.
std::string QueryEscape(std::string_view text);

// The path and query of the confirmation wait for a pending sign-in.
std::string SignInWaitTarget(std::string_view wait, std::string_view wait_secret);

// The link address: the service address with "https" made "wss" and any other scheme "ws", and
// path appended to the address's path without its trailing "/" characters.
std::string wsURL(std::string_view service, std::string_view path);

// The browser's account request the host forwards: the path without its leading "/acct" when it
// is one of the four forwarded ones, else none.
std::optional<std::string> ProxiedPath(std::string_view request_path);

// The answer to a sign-in or to its wait, keys read without regard to case.
struct SignInAnswer {
  std::string status, token, email, wait, wait_secret, error;
};
// An error when the text is not a JSON object or a key has the wrong type.
Result<SignInAnswer> ParseSignInAnswer(std::string_view text);

// GET /api/hosts/trusted: one Device per listed device (ID = key ID of its key, source
// "account", zero time of adding). Devices without a key are skipped; the service's own IDs
// are not used.
Result<std::vector<proto::Device>> ParseTrusted(std::string_view text);

// GET /api/ice: one IceServer per entry of `servers`.
Result<std::vector<proto::IceServer>> ParseIceServers(std::string_view text);

// GET /api/whoami.
struct WhoAnswer {
  std::string email, key;
};
Result<WhoAnswer> ParseWhoAmI(std::string_view text);

// A message on the relay link: a call when it is a JSON object whose `t` is "call" and whose
// `id` is a non-empty text; none for anything else.
struct Call {
  std::string id, from, ip;
};
std::optional<Call> ParseCall(std::string_view text);
// The viewer's address as sessions show it: the call's ip, or "internet" when it has none.
std::string CallerAddress(const Call& call);

// The device IDs of a list.
std::set<std::string> DeviceIDs(const std::vector<proto::Device>& list);

// The retry delay of the relay link: 2 s, doubled after each failed link while below 60 s (2, 4,
// 8, 16, 32, 64, 64 ...), back to 2 s after a link that stayed up for more than 60 s. The clock
// measures how long each link lasted.
class RetryDelay {
 public:
  explicit RetryDelay(Clock& clock) : clock_(clock) {}
  // A link is being dialled.
  void Started() { started_ = clock_.Now(); }
  // The link ended: the delay to wait now. The next one is doubled.
  std::chrono::seconds Ended();

 private:
  Clock& clock_;
  Clock::TimePoint started_{};
  std::chrono::seconds delay_{2};
};

}  // namespace orvane::host
