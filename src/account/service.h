// account/service.h: the sign-in service's routes over a Store, a Mailer and the relay Hub.
//
// Handle is the server's handler: it runs on the request's own thread, may block (the relay
// routes do for the socket's life) and never throws. Everything the service remembers is in
// the store; the relay's links and calls live only in the hub.
//
// Routes: POST /api/signin, GET /api/signin/wait, GET and POST /confirm (the page the mailed
// link opens, whose Allow and Deny are posts, so that a mail scanner that follows the link
// decides nothing), POST /api/hosts/beat, GET /api/hosts/trusted, GET /api/whoami,
// POST /api/hosts/enroll, GET /api/me, POST /api/devices/revoke, GET /api/ice, and the
// WebSockets /api/hosts/link, /api/connect and /api/hosts/answer. Answers are JSON with a
// trailing newline; errors are {"error": text} with the status.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "account/http.h"
#include "account/ice.h"
#include "account/mail.h"
#include "account/relay.h"
#include "account/store.h"
#include "base/json.h"

namespace orvane::account {

struct ServiceOptions {
  // The address the mailed links lead to, without a trailing "/".
  std::string public_url = "http://127.0.0.1:8199";
  ICESettings ice;
  RelayLimits relay;
  std::chrono::minutes signin_lifetime{30};
  // Unconfirmed sign-ins (made within signin_lifetime) that one e-mail address, and one
  // network address, may have at once. Confirmed ones do not count: a person who signs in six
  // devices in a minute follows six links.
  int pending_per_email = 5;
  int pending_per_address = 20;
  std::chrono::seconds online_within{90};
  // The wall clock (tests drive it by hand).
  std::function<Time()> now = [] { return Now(); };
};

class Service {
 public:
  Service(Store& store, Mailer& mailer, ServiceOptions opt);
  Response Handle(Request& r);

  Hub& hub() { return hub_; }

 private:
  Response signin(Request& r);
  Response wait(Request& r);
  Response confirmPage(Request& r);
  Response confirm(Request& r);
  Response beat(Request& r, const Device& d);
  Response trusted(const Device& d);
  Response whoami(const Device& d);
  Response enroll(Request& r, const Device& d);
  Response me(const Device& d);
  Response revoke(Request& r, const Device& d);
  Response ice(const Device& d);
  Response link(Request& r, const Device& d);
  Response connect(Request& r, const Device& d);
  Response answer(Request& r, const Device& d);
  // The device of the request's bearer token; an error answer (401) otherwise.
  Result<Device> authorize(Request& r, Response& refusal);

  Store& store_;
  Mailer& mailer_;
  ServiceOptions opt_;
  Hub hub_;
};

// Whether text is a host's account key: "host-" and 96 lower-case hexadecimal digits.
bool IsHostKey(std::string_view text);
// Whether text is a device key: standard base64 of a DER SubjectPublicKeyInfo of a P-256 key.
bool IsDeviceKey(std::string_view text);
// A plausible e-mail address, lower-cased and trimmed; none when it is not one.
std::optional<std::string> NormalEmail(std::string_view text);

}  // namespace orvane::account
