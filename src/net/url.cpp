/*
 * Splits an address into scheme, host, port and target, and builds the host forms and the full
 * address back from those parts. ParseURL cuts the text from left to right and returns an error at
 * the first part that breaks a rule. The URL methods do no checks of their own and rely on what it
 * guarantees, such as a lower-case scheme and a nonzero port.
 */
#include "net/url.h"

#include "base/format.h"
#include "base/ip.h"
#include "base/strings.h"

namespace orvane::net {
namespace {

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

uint16_t DefaultPort(std::string_view scheme) {
  return scheme == "https" || scheme == "wss" ? 443 : 80;
}

}  // namespace

bool URL::Secure() const { return scheme == "https" || scheme == "wss"; }
bool URL::IsWS() const { return scheme == "ws" || scheme == "wss"; }
// ParseURL lets a colon into host only from the bracketed form, so a colon is proof enough.
bool URL::IsIPv6() const { return host.find(':') != std::string::npos; }

std::string URL::HostPort() const {
  std::string h = IsIPv6() ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string URL::HostHeader() const {
  // For https, port 443 gives "a.example" and port 8443 gives "a.example:8443".
  if (port == DefaultPort(scheme)) return IsIPv6() ? "[" + host + "]" : host;
  return HostPort();
}

std::string URL::String() const { return scheme + "://" + HostHeader() + target; }

Result<URL> ParseURL(std::string_view text) {
  auto bad = [&](std::string_view why) { return Fail(Format("bad address %q: %s", text, why)); };
  URL u;
  size_t colon = text.find("://");
  if (colon == std::string_view::npos) return bad("no scheme");
  u.scheme = AsciiLower(text.substr(0, colon));
  if (u.scheme != "http" && u.scheme != "https" && u.scheme != "ws" && u.scheme != "wss") {
    return bad("scheme is not http, https, ws or wss");
  }
  std::string_view rest = text.substr(colon + 3);
  // Cut first, so that a slash or question mark inside the fragment is not taken for the start of
  // the target.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  for (char c : target) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control bytes.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return bad("space or control byte");
  }
  // "?a=1" becomes "/?a=1", and an empty target "/".
  u.target = target.empty() || target[0] == '?' ? "/" + std::string(target) : std::string(target);

  if (authority.find('@') != std::string_view::npos) return bad("user info is not supported");
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("no closing bracket");
    std::string_view inside = authority.substr(1, close - 1);
    auto ip = IP::Parse(inside);
    // The colon test refuses a bracketed IPv4 address.
    if (!ip || inside.find(':') == std::string_view::npos) return bad("not an IPv6 address");
    u.host = std::string(inside);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("text after the address");
      port = after.substr(1);
      if (port.empty()) return bad("empty port");
    }
  } else {
    size_t c = authority.find(':');
    u.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) {
      port = authority.substr(c + 1);
      if (port.empty()) return bad("empty port");
    }
    if (u.host.empty()) return bad("no host");
    for (char ch : u.host) {
      if (!NameChar(ch)) return bad("host is not a name or an address");
    }
  }
  if (port.empty()) {
    u.port = DefaultPort(u.scheme);
  } else {
    unsigned value = 0;
    for (char ch : port) {
      // Five digits cap value at 99999, so it cannot overflow; 65536 gets through the loop and
      // fails the range check.
      if (ch < '0' || ch > '9' || port.size() > 5) return bad("port is not a number");
      value = value * 10 + unsigned(ch - '0');
    }
    if (value == 0 || value > 65535) return bad("port out of range");
    u.port = uint16_t(value);
  }
  return u;
}

}  // namespace orvane::net
