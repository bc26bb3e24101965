/*
 * Splits and builds service addresses, decodes the service's JSON answers into plain structs, and
 * works out the waits between relay links. The answer decoders share one path: Object parses the
 * text, List fetches an array, and json::Read fills the fields, with the first error ending the
 * decode. ParseCall instead turns every failure into no call. RetryDelay alone keeps state between
 * calls, and needs Started before each Ended, since the delay depends on the time between them.
 */
#include "host/service_wire.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"

namespace orvane::host {

int ServiceURL::PortOrDefault() const {
  if (port != 0) return port;
  return scheme == "https" || scheme == "wss" ? 443 : 80;
}

std::optional<ServiceURL> ParseServiceURL(std::string_view text) {
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  ServiceURL u;
  u.scheme = AsciiLower(text.substr(0, colon));
  for (char c : u.scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) {
    std::string_view tail = rest.substr(end);
    // A query or fragment of the service address has no place in the addresses built from it.
    if (tail[0] != '/') return std::nullopt;
    u.path = std::string(tail.substr(0, tail.find_first_of("?#")));
  }
  // Refused because a "user:password@" would otherwise be read as part of the host and port.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for only after the closing
  // bracket: "[::1]:8443" gives host "::1" and port 8443.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t c = authority.rfind(':');
    u.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) port = authority.substr(c + 1);
  }
  if (u.host.empty()) return std::nullopt;
  // A bare colon, as in "box:", passes and leaves port 0, the value for none given; an explicit 0
  // is refused.
  if (!port.empty()) {
    // from_chars stops at the first character that is no digit, so the end check is what refuses
    // "80x"; a number too large for int is reported in ec.
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), u.port);
    if (ec != std::errc() || p != port.data() + port.size() || u.port < 1 || u.port > 65535)
      return std::nullopt;
  }
  return u;
}

bool OnlyLocalAddresses(const std::vector<IP>& addrs) {
  // Without this the loop would let an empty list through as local.
  if (addrs.empty()) return false;
  for (const auto& ip : addrs) {
    if (!ip.IsLoopback() && !ip.IsPrivate()) return false;
  }
  return true;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Taken unsigned so that c >> 4 stays within 0-15 for bytes above 127: 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Both values are escaped, so an "&" or "=" inside one cannot start another parameter.
std::string SignInWaitTarget(std::string_view wait, std::string_view wait_secret) {
  return "/api/signin/wait?id=" + QueryEscape(wait) + "&w=" + QueryEscape(wait_secret);
}

std::string wsURL(std::string_view service, std::string_view path) {
  std::string_view rest = service;
  std::string scheme = "ws";
  if (size_t c = service.find("://"); c != std::string_view::npos) {
    if (EqualFold(service.substr(0, c), "https")) scheme = "wss";
    rest = service.substr(c + 3);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return scheme + "://" + std::string(rest) + std::string(path);
}

// The whole path must match: "/acct/api/me" and "/api/me" both give "/api/me", while "/api/me/"
// gives none.
std::optional<std::string> ProxiedPath(std::string_view request_path) {
  std::string_view p = request_path;
  if (p.starts_with("/acct")) p.remove_prefix(5);
  static constexpr std::array<std::string_view, 4> kForwarded = {"/api/signin", "/api/signin/wait",
                                                                 "/api/me", "/api/devices/revoke"};
  for (auto f : kForwarded) {
    if (p == f) return std::string(p);
  }
  return std::nullopt;
}

namespace {

Result<Json> Object(std::string_view text) {
  auto j = json::ParseObject(text);
  if (!j) return Fail(j.error().Wrap("answer"));
  return j;
}

// The list under key: absent or null is empty, anything but a list an error.
Result<Json> List(const Json& obj, std::string_view key) {
  const Json* v = json::Find(obj, key);
  if (!v || v->is_null()) return Json::array();
  if (!v->is_array()) return Fail(std::string(key) + ": not a list");
  return *v;
}

}  // namespace

Result<SignInAnswer> ParseSignInAnswer(std::string_view text) {
  Json j = ORV_TRY(Object(text));
  SignInAnswer a;
  // Each key is paired with the address of the field it fills, so the loop reads all of them the
  // same way.
  for (auto [key, out] : {std::pair{"status", &a.status},
                          {"token", &a.token},
                          {"email", &a.email},
                          {"wait", &a.wait},
                          {"wait_secret", &a.wait_secret},
                          {"error", &a.error}}) {
    ORV_TRY(json::Read(j, key, *out));
  }
  return a;
}

Result<std::vector<proto::Device>> ParseTrusted(std::string_view text) {
  Json j = ORV_TRY(Object(text));
  Json devices = ORV_TRY(List(j, "devices"));
  std::vector<proto::Device> out;
  for (const auto& d : devices) {
    // One entry that is not an object fails the whole list, whereas one with an empty key is only
    // passed over.
    if (!d.is_object()) return Fail("devices: not an object");
    proto::Device dev;
    ORV_TRY(json::Read(d, "name", dev.Name));
    ORV_TRY(json::Read(d, "key", dev.Key));
    if (dev.Key.empty()) continue;
    dev.ID = keyID(dev.Key);
    dev.Source = "account";
    dev.Added = ZeroTime();
    out.push_back(std::move(dev));
  }
  return out;
}

Result<std::vector<proto::IceServer>> ParseIceServers(std::string_view text) {
  Json j = ORV_TRY(Object(text));
  Json servers = ORV_TRY(List(j, "servers"));
  std::vector<proto::IceServer> out;
  for (const auto& s : servers) {
    if (!s.is_object()) return Fail("servers: not an object");
    proto::IceServer server;
    Json urls = ORV_TRY(List(s, "urls"));
    for (const auto& u : urls) {
      if (!u.is_string()) return Fail("urls: not a text");
      server.urls.push_back(u.get<std::string>());
    }
    ORV_TRY(json::Read(s, "username", server.username));
    ORV_TRY(json::Read(s, "credential", server.credential));
    // Missing, null or empty urls drop the entry, but only after its other fields were read, so a
    // username of the wrong type still fails the whole answer.
    if (!server.urls.empty()) out.push_back(std::move(server));
  }
  return out;
}

Result<WhoAnswer> ParseWhoAmI(std::string_view text) {
  Json j = ORV_TRY(Object(text));
  WhoAnswer w;
  ORV_TRY(json::Read(j, "email", w.email));
  ORV_TRY(json::Read(j, "key", w.key));
  return w;
}

std::optional<Call> ParseCall(std::string_view text) {
  auto j = json::ParseObject(text);
  if (!j) return std::nullopt;
  std::string t;
  Call c;
  if (!json::Read(*j, "t", t) || !json::Read(*j, "id", c.id) || !json::Read(*j, "from", c.from) ||
      !json::Read(*j, "ip", c.ip))
    return std::nullopt;
  if (t != "call" || c.id.empty()) return std::nullopt;
  return c;
}

std::string CallerAddress(const Call& call) { return call.ip.empty() ? "internet" : call.ip; }

// A set loses order and duplicates, so two lists naming the same devices compare equal.
std::set<std::string> DeviceIDs(const std::vector<proto::Device>& list) {
  std::set<std::string> ids;
  for (const auto& d : list) ids.insert(d.ID);
  return ids;
}

// The reset comes before the delay is picked, so a link that lasted 61 s is followed by a wait of
// 2 s. The doubling tests the old value: 32 becomes 64 and then stays, which makes 64 s the
// longest wait.
std::chrono::seconds RetryDelay::Ended() {
  if (clock_.Now() - started_ > std::chrono::seconds(60)) delay_ = std::chrono::seconds(2);
  auto now = delay_;
  if (delay_ < std::chrono::seconds(60)) delay_ *= 2;
  return now;
}

}  // namespace orvane::host
