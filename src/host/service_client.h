// host/service_client.h: the host's client of the sign-in service.
//
// Requests over HTTP or HTTPS, each allowed kServiceLimit; WebSockets dialled to the service.
// The networking itself is the net module's; this is the host's view of it, so that the account
// link and the relay read as the service's operations. Safe from any thread; every call blocks
// the calling task only, and ends early when its context ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "host/ws_conn.h"

namespace orvane::host {

// The error kind of an answer 401 to a request that carried the host's token.
inline constexpr std::string_view kTokenRefused = "token refused";

struct ServiceRequest {
  std::string method = "GET";
  std::string url;  // the full address: service address + path + "?" + query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The answer's body is cut after this many bytes (truncated tells).
  size_t answer_limit = 1048576;
};

struct ServiceAnswer {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  std::string body;
  bool truncated = false;
};

class ServiceClient {
 public:
  virtual ~ServiceClient() = default;
  // A transport failure, or a request not answered within kServiceLimit, is an error; any
  // status is an answer.
  virtual Result<ServiceAnswer> Do(const Context& ctx, const ServiceRequest& r) = 0;
  // Opens a WebSocket at url (ws or wss) with the headers, allowing open_limit for the opening.
  virtual Result<std::shared_ptr<WSConn>> Dial(
      const Context& ctx, const std::string& url,
      const std::vector<std::pair<std::string, std::string>>& headers,
      std::chrono::milliseconds open_limit) = 0;
};

// The addresses a host name resolves to; an error when it resolves to none.
Result<std::vector<IP>> ResolveHost(const std::string& name);

// The client over the net module.
std::unique_ptr<ServiceClient> NewServiceClient();

}  // namespace orvane::host
