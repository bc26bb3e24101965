/*
 * Serves the account routes: it signs devices in by a mailed link, lists and revokes an account's
 * hosts and viewers, and joins their relay sockets. Handle calls the sign-in and confirm methods
 * directly; the others run after authorize has turned the bearer token into a Device. A sign-in
 * goes from pending to allowed or denied in confirm, and its token is made only when a later wait
 * finds it allowed, so signin, confirm and wait run in that order. They share their state through
 * the store, which holds hashes in place of the secrets.
 */
#include "account/service.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/format.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/strings.h"

namespace orvane::account {
namespace {

// Counted in bytes and inclusive: a body of 16384 bytes passes, one of 16385 gets a 413.
constexpr size_t kBodyLimit = 16 * 1024;
constexpr size_t kNameLimit = 128;
constexpr auto kSeenEvery = std::chrono::seconds(60);

Response JSONAnswer(int status, const OrderedJson& v) {
  Response r{status};
  r.headers.Set("Content-Type", "application/json");
  // Texts reach here only from parsed JSON (valid UTF-8); replacing is the guard that a dump
  // never throws on a handler thread.
  r.body = v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
  return r;
}
Response Ok(const OrderedJson& v) { return JSONAnswer(200, v); }
Response ErrorAnswer(int status, std::string_view text) {
  return JSONAnswer(status, OrderedJson{{"error", text}});
}
Response StoreError(const Error& e) {
  log::Printf("store: %v", e);
  return ErrorAnswer(500, "internal error");
}

// Escapes the title itself but inserts body_html as it stands, since it carries markup: a caller
// must pass each outside value in it through HTMLEscape first.
Response Page(int status, std::string_view title, std::string_view body_html) {
  Response r{status};
  r.headers.Set("Content-Type", "text/html; charset=utf-8");
  // The page is ours alone: no scripts, no frames, no referrer carrying the code elsewhere.
  r.headers.Set(
      "Content-Security-Policy",
      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
  r.headers.Set("Referrer-Policy", "no-referrer");
  r.headers.Set("Cache-Control", "no-store");
  r.body = Format(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width\"><title>%s</title><style>body{font-family:sans-serif;"
      "max-width:34em;margin:3em auto;padding:0 1em}button{font-size:1.1em;margin-right:1em;"
      "padding:.4em 1.2em}</style></head><body><h1>%s</h1>\n%s\n</body></html>\n",
      HTMLEscape(title), HTMLEscape(title), body_html);
  return r;
}

// Reads a JSON object body within the limit; the error answer otherwise.
std::optional<Json> ReadBody(const Request& r, Response& refusal) {
  if (r.body.size() > kBodyLimit) {
    refusal = ErrorAnswer(413, "request body too large");
    return std::nullopt;
  }
  auto j = json::ParseObject(r.body);
  if (!j) {
    refusal = ErrorAnswer(400, "bad request: the body is not a JSON object");
    return std::nullopt;
  }
  return std::move(*j);
}

// Accepts an empty text and bytes from 0x80 up, so UTF-8 names pass. The cast matters where char
// is signed: a byte such as 0xC3 would be negative there and count as below 0x20.
bool CleanText(std::string_view s, size_t limit) {
  if (s.size() > limit) return false;
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; });
}

// The caller's address: the peer's, or, when the peer is this machine (a reverse proxy in
// front of the service, or the account proxy of a host on this PC), the address it names in
// X-Real-IP. Limits count by it; a caller elsewhere cannot choose it.
std::string ClientAddress(const Request& r) {
  auto peer = IP::ParseHost(r.peer);
  if (peer && peer->IsLoopback()) {
    // A missing or unreadable header falls through to the peer's own address.
    if (auto fwd = IP::Parse(TrimSpace(r.headers.Get("X-Real-IP")))) return fwd->String();
  }
  return r.peer;
}

// CRYPTO_memcmp takes the same time wherever the texts differ, so the timing tells nothing of how
// much matched. It reads a.size() bytes of both, hence the length test first.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool IsHostKey(std::string_view text) {
  // The 101 characters are the 5 of the prefix and 96 digits. The length test comes first, since
  // begin() + 5 below needs at least that many. Upper-case digits are refused, so one key has one
  // spelling and the store's exact match finds it.
  if (text.size() != 101 || text.substr(0, 5) != "host-") return false;
  return std::all_of(text.begin() + 5, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Decodes the text and lets OpenSSL parse it, then accepts it only when the parse used every byte
// and the key is on P-256. An uncompressed P-256 key is 91 bytes of DER, or 124 base64 characters,
// well inside the limit of 512.
bool IsDeviceKey(std::string_view text) {
  if (text.size() > 512) return false;
  auto der = crypto::Unbase64(text);
  if (!der) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, long(der->size()));
  if (!key) return false;
  // d2i_PUBKEY has moved p past what it parsed. Trailing bytes leave p short of the end; refusing
  // them keeps padded texts from standing for the same key.
  bool ok = p == reinterpret_cast<const unsigned char*>(der->data()) + der->size() &&
            EVP_PKEY_is_a(key, "EC");
  if (ok) {
    char group[64] = {0};
    size_t len = 0;
    ok = EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1 &&
         std::string_view(group, len) == "prime256v1";
  }
  EVP_PKEY_free(key);
  return ok;
}

std::optional<std::string> NormalEmail(std::string_view text) {
  std::string e = TrimSpace(text);
  auto at = e.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= e.size() || e.size() > 254 ||
      e.find('@', at + 1) != std::string::npos) {
    return std::nullopt;
  }
  for (char& c : e) {
    if ((unsigned char)c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' ||
        c == '"' || c == '\\')
      return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return e;
}

// The store and the mailer are kept by reference and must outlive the service. hub_ reads the
// member opt_, since the parameter has been moved from by then; this holds because the class
// declares opt_ before hub_.
Service::Service(Store& store, Mailer& mailer, ServiceOptions opt)
    : store_(store), mailer_(mailer), opt_(std::move(opt)), hub_(opt_.relay) {}

// The sign-in routes need no bearer token and are settled first. For the rest the checks run in a
// fixed order: unknown path 404, wrong method 405, bad token 401, wrong device kind 403, so a
// method below gets a Device that was found by its token and is of the right kind.
Response Service::Handle(Request& r) {
  const std::string& p = r.path;
  auto method = [&](std::string_view m) { return r.method == m; };
  auto wrong = [] { return ErrorAnswer(405, "method not allowed"); };

  if (p == "/api/signin") return method("POST") ? signin(r) : wrong();
  if (p == "/api/signin/wait") return method("GET") ? wait(r) : wrong();
  if (p == "/confirm") {
    if (method("GET")) return confirmPage(r);
    if (method("POST")) return confirm(r);
    return wrong();
  }

  struct Route {
    std::string_view path;
    std::string_view method;
    std::string_view kind;  // the device kind the route is for; empty: any
  };
  // A row here also needs its own branch in the chain at the end: the last return runs answer for
  // whatever path is left.
  static const Route kRoutes[] = {
      {"/api/hosts/beat", "POST", kHost},
      {"/api/hosts/trusted", "GET", kHost},
      {"/api/whoami", "GET", ""},
      {"/api/hosts/enroll", "POST", kViewer},
      {"/api/me", "GET", ""},
      {"/api/devices/revoke", "POST", ""},
      {"/api/ice", "GET", ""},
      {"/api/hosts/link", "GET", kHost},
      {"/api/connect", "GET", kViewer},
      {"/api/hosts/answer", "GET", kHost},
  };
  auto route = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                            [&](const Route& x) { return x.path == p; });
  if (route == std::end(kRoutes)) return ErrorAnswer(404, "not found");
  if (!method(route->method)) return wrong();
  Response refusal;
  auto dev = authorize(r, refusal);
  if (!dev) return refusal;
  if (!route->kind.empty() && dev->kind != route->kind) {
    return ErrorAnswer(403, Format("this operation is for a %s token", route->kind));
  }
  if (p == "/api/hosts/beat") return beat(r, *dev);
  if (p == "/api/hosts/trusted") return trusted(*dev);
  if (p == "/api/whoami") return whoami(*dev);
  if (p == "/api/hosts/enroll") return enroll(r, *dev);
  if (p == "/api/me") return me(*dev);
  if (p == "/api/devices/revoke") return revoke(r, *dev);
  if (p == "/api/ice") return ice(*dev);
  if (p == "/api/hosts/link") return link(r, *dev);
  if (p == "/api/connect") return connect(r, *dev);
  return answer(r, *dev);
}

// Finds the device behind the token and notes a viewer's visit. On failure refusal holds the
// answer: 401 for a missing or unknown token, 500 when the store fails, so that a client need not
// take store trouble for a lost sign-in.
Result<Device> Service::authorize(Request& r, Response& refusal) {
  std::string auth = r.headers.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (auth.size() <= kBearer.size() || auth.compare(0, kBearer.size(), kBearer) != 0) {
    refusal = ErrorAnswer(401, "sign in first");
    return Fail("no token");
  }
  auto found = store_.DeviceByToken(hashToken(auth.substr(kBearer.size())));
  if (!found) {
    refusal = StoreError(found.error());
    return Fail(found.error());
  }
  if (!*found) {
    refusal = ErrorAnswer(401, "this sign-in is no longer valid");
    return Fail("bad token");
  }
  Device d = std::move(**found);
  Time now = opt_.now();
  // Noted at most once a minute, or when the address changes: a viewer asks every 10 seconds.
  std::string client = ClientAddress(r);
  // Hosts are left out, as their beats write last_seen themselves. With a last visit at 12:00:00
  // from the same address, a request at 12:00:50 writes nothing and one at 12:01:00 does.
  if (d.kind == kViewer &&
      (now - d.last_seen >= kSeenEvery || d.ips.empty() || d.ips[0] != client)) {
    if (auto s = store_.Seen(d.id, client, now); !s) log::Printf("store: %v", s.error());
  }
  return d;
}

Response Service::signin(Request& r) {
  Response refusal;
  auto body = ReadBody(r, refusal);
  if (!body) return refusal;
  std::string kind, email_text, name, key;
  for (auto [k, out] :
       {std::pair{"kind", &kind}, {"email", &email_text}, {"name", &name}, {"key", &key}}) {
    if (auto read = json::Read(*body, k, *out); !read) {
      return ErrorAnswer(400, "bad request: " + read.error().message());
    }
  }
  if (kind != kHost && kind != kViewer)
    return ErrorAnswer(400, "kind must be \"host\" or \"viewer\"");
  auto email = NormalEmail(email_text);
  if (!email) return ErrorAnswer(400, "that is not an e-mail address");
  name = TrimSpace(name);
  if (!CleanText(name, kNameLimit))
    return ErrorAnswer(400, "the name is too long or holds control characters");
  if (name.empty()) name = kind == kHost ? "unnamed PC" : "unnamed device";
  if (kind == kHost ? !IsHostKey(key) : !IsDeviceKey(key)) {
    return ErrorAnswer(400, kind == kHost ? "the key must be \"host-\" and 96 hexadecimal digits"
                                          : "the key must be a P-256 public key (base64 DER)");
  }

  Time now = opt_.now();
  int by_ip = 0;
  std::string client = ClientAddress(r);
  // Counted before this sign-in is added, so with the default of 5 the fifth still passes and the
  // sixth is refused. The start time leaves out older sign-ins, which can no longer be confirmed
  // and so hold no place.
  auto pending = store_.CountPending(*email, client, now - opt_.signin_lifetime, &by_ip);
  if (!pending) return StoreError(pending.error());
  if (*pending >= opt_.pending_per_email) {
    return ErrorAnswer(429,
                       "too many sign-ins wait for confirmation at this e-mail address; "
                       "follow the links in the mails, or wait half an hour");
  }
  if (by_ip >= opt_.pending_per_address) {
    return ErrorAnswer(429, "too many sign-ins wait for confirmation from this address");
  }

  // Two separate secrets: the code travels in the mail and lets its reader decide; the secret goes
  // to the asking device and lets it collect the token. Neither can do the other's part, and the
  // store gets their hashes.
  std::string secret = randHex(32), code = randHex(32);
  Signin s;
  s.id = randHex(16);
  s.secret_hash = hashToken(secret);
  s.code_hash = hashToken(code);
  s.email = *email;
  s.kind = kind;
  s.name = name;
  s.key = key;
  s.ip = client;
  // A host elsewhere that forwards a browser's sign-in names the browser: shown, not counted.
  if (auto fwd = IP::Parse(TrimSpace(r.headers.Get("X-Real-IP"))); fwd && client == r.peer) {
    s.forwarded_for = fwd->String();
  }
  s.created = now;
  s.state = "pending";
  // Stored before the mail goes out, so that the link works however soon it is opened.
  if (auto added = store_.AddSignin(s); !added) return StoreError(added.error());

  Mail m;
  m.to = *email;
  m.link = opt_.public_url + "/confirm?c=" + code;
  std::string what = kind == kHost ? "the PC" : "the device";
  std::string from = s.forwarded_for.empty() ? s.ip : s.forwarded_for + " (through " + s.ip + ")";
  m.subject = "Sign in to Orvane Remote: " + name;
  m.text = Format(
      "Someone asks to sign %s %q in to your Orvane Remote account, from the address %s.\n\n"
      "To allow or deny it, open this link within %d minutes:\n\n%s\n\n"
      "If this was not you, deny it or do nothing; nothing happens until you choose.\n",
      what, name, from, int(opt_.signin_lifetime.count()), m.link);
  if (auto sent = mailer_.Send(m); !sent) {
    log::Printf("signin: mail to %s: %v", *email, sent.error());
    return ErrorAnswer(502, "the confirmation mail could not be sent");
  }
  log::Printf("signin: %s %q for %s from %s, waiting for the mail", kind, name, *email, from);
  // The secret leaves in clear here and nowhere else; the device must keep it with the id for its
  // waits. The code is not in the answer, or the device could confirm itself.
  return Ok({{"status", "pending"}, {"wait", s.id}, {"wait_secret", secret}, {"email", *email}});
}

// The device asks this repeatedly until the state leaves pending. The answer comes from the stored
// state and the clock, and the token is handed out at most once.
Response Service::wait(Request& r) {
  std::string id = QueryValue(r.query, "id"), secret = QueryValue(r.query, "w");
  if (id.empty() || secret.empty()) return ErrorAnswer(400, "id and w are needed");
  auto found = store_.FindSignin(id);
  if (!found) return StoreError(found.error());
  if (!*found) return ErrorAnswer(404, "no such sign-in");
  Signin& s = **found;
  if (!SameSecret(hashToken(secret), s.secret_hash)) return ErrorAnswer(403, "wrong wait secret");
  Time now = opt_.now();
  if (s.state == "pending") {
    // Expiry is worked out here, not stored: with 30 minutes, a sign-in made at 12:00:00 reads as
    // expired from 12:30:00 while its row still says pending.
    return Ok({{"status", now - s.created >= opt_.signin_lifetime ? "expired" : "pending"}});
  }
  if (s.state == "denied") return Ok({{"status", "denied"}});
  if (s.state == "allowed") {
    // The token is made at collection, so that its clear text goes into this answer and the store
    // sees the hash alone.
    std::string token = randHex(32);
    auto dev = store_.Complete(s.id, hashToken(token), now);
    if (dev) {
      log::Printf("signin: %s %q signed in as %s", dev->kind, dev->name, dev->email);
      return Ok({{"status", "ok"}, {"token", token}, {"email", dev->email}});
    }
    // Two waits at once may both see allowed, but Complete lets one through; the other gets
    // kConflict and falls to the used answer, as does a row already done.
    if (!dev.error().Is(kConflict)) return StoreError(dev.error());
  }
  // Its token went to an earlier wait already.
  return Ok({{"status", "used"}});
}

Response Service::confirmPage(Request& r) {
  std::string code = QueryValue(r.query, "c");
  auto found = code.empty() ? Result<std::optional<Signin>>(std::nullopt)
                            : store_.FindSigninByCode(hashToken(code));
  if (!found) return StoreError(found.error());
  if (!*found) return Page(404, "Unknown link", "<p>This sign-in link is not valid.</p>");
  Signin& s = **found;
  bool expired = opt_.now() - s.created >= opt_.signin_lifetime;
  if (s.state != "pending" || expired) {
    // An earlier decision wins over the clock: a sign-in denied at once still reads as denied an
    // hour later. Both allowed and done end in "allowed", since this page tells of the decision
    // and not of the token's pick-up.
    std::string said = expired && s.state == "pending" ? "expired"
                       : s.state == "denied"           ? "denied"
                                                       : "allowed";
    return Page(409, "Sign-in " + said, "<p>This sign-in was " + said + " already.</p>");
  }
  std::string what = s.kind == kHost ? "PC (host)" : "viewer device";
  std::string from = HTMLEscape(s.ip);
  if (!s.forwarded_for.empty()) from = HTMLEscape(s.forwarded_for) + " (through " + from + ")";
  std::string body = Format(
      "<p>A %s asks to sign in to the account <b>%s</b>.</p>\n"
      "<p>Name: <b>%s</b><br>Address: <b>%s</b><br>Asked at: %s</p>\n"
      "<form method=\"post\" action=\"confirm\"><input type=\"hidden\" name=\"c\" value=\"%s\">"
      "<button name=\"do\" value=\"allow\">Allow</button>"
      "<button name=\"do\" value=\"deny\">Deny</button></form>",
      what, HTMLEscape(s.email), HTMLEscape(s.name), from, FormatTime(s.created), HTMLEscape(code));
  return Page(200, "Sign in to Orvane Remote?", body);
}

Response Service::confirm(Request& r) {
  if (r.body.size() > 4096) return Page(413, "Too large", "<p>The form is too large.</p>");
  std::string code = QueryValue(r.body, "c"), action = QueryValue(r.body, "do");
  if (code.empty() || (action != "allow" && action != "deny")) {
    return Page(400, "Bad request", "<p>Choose Allow or Deny on the page of the link.</p>");
  }
  std::string state = action == "allow" ? "allowed" : "denied";
  // Decide refuses created <= this time, the same edge as the >= test in confirmPage: after
  // exactly 30 minutes both call it expired. Decide checks again because time, or another click,
  // may have passed since the page was shown.
  auto decided = store_.Decide(hashToken(code), state, opt_.now() - opt_.signin_lifetime);
  if (!decided) {
    if (decided.error().Is(kNotFound)) {
      return Page(404, "Unknown link", "<p>This sign-in link is not valid.</p>");
    }
    if (decided.error().Is(kConflict)) {
      return Page(409, "Already decided",
                  "<p>This sign-in was decided already, or it has expired.</p>");
    }
    return StoreError(decided.error());
  }
  log::Printf("signin: %s %q for %s %s", decided->kind, decided->name, decided->email, state);
  if (state == "allowed") {
    return Page(200, "Signed in",
                "<p>" + HTMLEscape(decided->name) + " is signed in. You can close this page.</p>");
  }
  return Page(200, "Denied", "<p>The sign-in was denied. Nothing was signed in.</p>");
}

Response Service::beat(Request& r, const Device& d) {
  Response refusal;
  auto body = ReadBody(r, refusal);
  if (!body) return refusal;
  Beat b;
  // Read as 64 bits, so that a value such as 4294967297 meets the range test below instead of
  // being cut to 1 by the cast.
  int64_t port = 0;
  auto read = json::Read(*body, "Name", b.name)
                  .and_then([&] { return json::Read(*body, "Port", port); })
                  .and_then([&] { return json::Read(*body, "Fingerprint", b.fingerprint); })
                  .and_then([&] { return json::Read(*body, "Mode", b.mode); });
  if (!read) return ErrorAnswer(400, "bad request: " + read.error().message());
  // LAN may be missing or null; the list stays empty then, and the store replaces the earlier
  // addresses with it.
  if (const Json* lan = json::Find(*body, "LAN"); lan && !lan->is_null()) {
    if (!lan->is_array() || lan->size() > 32)
      return ErrorAnswer(400, "bad request: LAN must be a list of addresses");
    for (const auto& a : *lan) {
      if (!a.is_string() || !CleanText(a.get_ref<const std::string&>(), 64)) {
        return ErrorAnswer(400, "bad request: LAN must be a list of addresses");
      }
      b.lan.push_back(a.get<std::string>());
    }
  }
  if (port < 0 || port > 65535) return ErrorAnswer(400, "bad request: Port out of range");
  b.port = int(port);
  if (!CleanText(b.name, kNameLimit) || !CleanText(b.fingerprint, 128) || !CleanText(b.mode, 16)) {
    return ErrorAnswer(400, "bad request: a text is too long or holds control characters");
  }
  if (b.name.empty()) b.name = d.name;
  if (auto stored = store_.StoreBeat(d.id, b, ClientAddress(r), opt_.now()); !stored) {
    // The device was found in authorize, so kNotFound here means it was revoked in between; the
    // answer is the one a dead token gets.
    if (stored.error().Is(kNotFound)) return ErrorAnswer(401, "this sign-in is no longer valid");
    return StoreError(stored.error());
  }
  return Ok({{"status", "ok"}});
}

Response Service::trusted(const Device& d) {
  auto devs = store_.Devices(d.account, kViewer);
  if (!devs) return StoreError(devs.error());
  OrderedJson list = OrderedJson::array();
  for (const auto& v : *devs) list.push_back({{"name", v.name}, {"key", v.key}});
  return Ok({{"devices", list}});
}

Response Service::whoami(const Device& d) { return Ok({{"email", d.email}, {"key", d.key}}); }

// A signed-in viewer adds a host without a mail. The host's token is in this answer alone;
// repeating the call with the same key renews the same device and replaces its token.
Response Service::enroll(Request& r, const Device& d) {
  Response refusal;
  auto body = ReadBody(r, refusal);
  if (!body) return refusal;
  std::string name, key;
  auto read =
      json::Read(*body, "name", name).and_then([&] { return json::Read(*body, "key", key); });
  if (!read) return ErrorAnswer(400, "bad request: " + read.error().message());
  name = TrimSpace(name);
  if (!CleanText(name, kNameLimit))
    return ErrorAnswer(400, "the name is too long or holds control characters");
  if (name.empty()) name = "unnamed PC";
  if (!IsHostKey(key))
    return ErrorAnswer(400, "the key must be \"host-\" and 96 hexadecimal digits");
  std::string token = randHex(32);
  auto host = store_.Enroll(d.account, name, key, hashToken(token), opt_.now());
  if (!host) return StoreError(host.error());
  log::Printf("enroll: %q added to %s by %q", name, d.email, d.name);
  return Ok({{"token", token}, {"ID", host->id}});
}

Response Service::me(const Device& d) {
  auto devs = store_.Devices(d.account, "");
  if (!devs) return StoreError(devs.error());
  Time now = opt_.now();
  OrderedJson computers = OrderedJson::array(), devices = OrderedJson::array();
  for (const auto& v : *devs) {
    if (v.kind == kHost) {
      // ZeroTime marks a host that has never sent a beat. With the default of 90 seconds, a beat
      // 89 seconds old counts as online and one 90 seconds old does not.
      bool online = v.last_beat != ZeroTime() && now - v.last_beat < opt_.online_within;
      // A host is put in computers and then, with the viewers, in devices as well.
      computers.push_back({{"ID", v.id},
                           {"Name", v.name},
                           {"Fingerprint", v.fingerprint},
                           {"Mode", v.mode},
                           {"LAN", v.lan},
                           {"Port", v.port},
                           {"Online", online},
                           {"LastBeat", FormatTime(v.last_beat)}});
    }
    devices.push_back({{"ID", v.id},
                       {"Name", v.name},
                       {"Kind", v.kind},
                       {"This", v.id == d.id},
                       {"LastSeen", FormatTime(v.last_seen)},
                       {"IPs", v.ips}});
  }
  return Ok({{"email", d.email}, {"computers", computers}, {"devices", devices}});
}

Response Service::revoke(Request& r, const Device& d) {
  Response refusal;
  auto body = ReadBody(r, refusal);
  if (!body) return refusal;
  std::string id;
  if (auto read = json::Read(*body, "ID", id); !read) {
    return ErrorAnswer(400, "bad request: " + read.error().message());
  }
  if (id.empty()) return ErrorAnswer(400, "bad request: ID is needed");
  // Looked up before Revoke, because DeviceByID no longer finds the device afterwards and its kind
  // and name are needed below. The account is not checked here; Revoke does that.
  auto target = store_.DeviceByID(id);
  if (!target) return StoreError(target.error());
  if (auto done = store_.Revoke(d.account, id); !done) {
    if (done.error().Is(kNotFound)) return ErrorAnswer(404, "no such device in this account");
    return StoreError(done.error());
  }
  // The token is checked just when a link opens, so an open one has to be closed here.
  if (*target && (*target)->kind == kHost) hub_.CloseLink(id);
  log::Printf("revoke: %s %q of %s by %q", (*target) ? (*target)->kind : "device",
              (*target) ? (*target)->name : id, d.email, d.name);
  return Ok({{"status", "ok"}});
}

Response Service::ice(const Device& d) {
  return Ok({{"servers", ICEServers(opt_.ice, d.account, opt_.now())}});
}

// The order matters: the slot and the upgrade can still be refused with a plain HTTP answer, which
// is not possible once the socket is open. The slot is a local, so it is held until ServeLink
// returns at the end of the socket's life.
Response Service::link(Request& r, const Device& d) {
  auto slot = hub_.Take(d.account);
  if (!slot) return ErrorAnswer(429, "too many relay connections for this account");
  auto ws = r.upgrade();
  if (!ws) return ErrorAnswer(400, ws.error().message());
  hub_.ServeLink(r.ctx, d.id, *ws);
  Response done;
  done.upgraded = true;
  return done;
}

Response Service::connect(Request& r, const Device& d) {
  std::string host_id = QueryValue(r.query, "host");
  auto host =
      host_id.empty() ? Result<std::optional<Device>>(std::nullopt) : store_.DeviceByID(host_id);
  if (!host) return StoreError(host.error());
  if (!*host || (*host)->kind != kHost) return ErrorAnswer(404, "no such computer");
  if ((*host)->account != d.account)
    return ErrorAnswer(403, "this computer is not in your account");
  // A host without an open link cannot be called, so no slot is spent on it.
  if (!hub_.Linked(host_id)) return ErrorAnswer(404, "the computer is not online");
  auto slot = hub_.Take(d.account);
  if (!slot) return ErrorAnswer(429, "too many relay connections for this account");
  auto ws = r.upgrade();
  if (!ws) return ErrorAnswer(400, ws.error().message());
  hub_.ServeCall(r.ctx, host_id, d.name, ClientAddress(r), *ws);
  Response done;
  done.upgraded = true;
  return done;
}

// The host's side of a call: ClaimAnswer takes the call by this host's id and the call's id, and
// the claim is then moved into ServeAnswer.
Response Service::answer(Request& r, const Device& d) {
  auto claim = hub_.ClaimAnswer(d.id, QueryValue(r.query, "id"));
  if (!claim) {
    return ErrorAnswer(claim.error().Is(kConflict) ? 409 : 404, claim.error().message());
  }
  auto slot = hub_.Take(d.account);
  if (!slot) return ErrorAnswer(429, "too many relay connections for this account");
  auto ws = r.upgrade();
  if (!ws) return ErrorAnswer(400, ws.error().message());
  hub_.ServeAnswer(r.ctx, std::move(*claim), *ws);
  Response done;
  done.upgraded = true;
  return done;
}

}  // namespace orvane::account
