// host/http.h: the server's own view of an HTTP exchange, free of the networking library.
//
// The server (server.cpp) turns each request it reads into a Request, calls the host's handler
// on a thread of its own and writes the Response back. Handlers may block (they never run on
// the I/O threads). WebSocket routes call Request::upgrade,
// which answers the upgrade and hands them the socket; the Response they return afterwards is
// not written.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "host/ws_conn.h"

namespace orvane::host {

// Header fields in the order they were added; names are compared without regard to case.
class Headers {
 public:
  // The first value of name, empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Response;

// The TCP connection a request came on, as the server's socket sees it: the peer's port and
// this end's address and port (0 and empty when unknown, as for requests made up in tests).
struct Endpoints {
  int peer_port = 0;
  std::string local;
  int local_port = 0;
};

struct Request {
  std::string method;  // as sent: "GET", "HEAD", "POST", ...
  std::string target;  // the request target as sent ("/a%20b?x=1")
  std::string path;    // the target's path, percent-decoded ("/a b")
  std::string query;   // the part after '?', as sent
  Headers headers;
  std::string body;
  std::string peer;  // the peer's IP address as text, taken from the TCP connection
  Endpoints ends;
  Context ctx;  // cancelled when the connection or the server ends
  // Accepts a WebSocket upgrade, adding extra to the 101 answer. Set by the server for every
  // request; an error (and nothing written) when the request is not a WebSocket upgrade.
  std::function<Result<std::shared_ptr<WSConn>>(const Headers& extra)> upgrade;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool upgraded = false;  // the connection became a WebSocket; nothing more is written
};

using HTTPHandler = std::function<Response(Request&)>;

// The kind of an error whose text is meant for the HTTP client (httpErr): handlers answer it
// with that text and status 400.
inline constexpr std::string_view kHTTPError = "http";

// An error answer: the message and a newline as plain text.
Response TextError(int status, std::string_view message);
// writeJSON: the value as JSON followed by a newline, status 200.
Response writeJSON(const OrderedJson& value);
Response writeJSON(const Json& value);
// A redirect to location with the given 3xx status.
Response Redirect(int status, std::string location);

// Decodes %XX escapes of a request path; none when an escape is malformed or decodes to NUL.
std::optional<std::string> DecodePath(std::string_view raw);
// A decoded path made fit for a Location header again: every byte other than letters, digits,
// "-._~!$&'()*+,;=:@/" is percent-encoded, so that no control character, backslash, "?", "#"
// or "%" of the request can change what the redirect says or where it leads.
std::string EncodePath(std::string_view path);

}  // namespace orvane::host
