// Clients of the host's server for tests: HTTPS requests and a signalling WebSocket, both over
// real TLS on loopback, with every wait bounded. The networking library stays in client.cpp.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvane::testing {

struct HTTPAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string alpn;         // the protocol the server chose, empty when none
  std::string cert_der;     // the certificate the server presented
  std::string tls_version;  // "TLSv1.3", ...
};

struct FetchOptions {
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  std::string host = "127.0.0.1";  // address to connect to
};

Result<HTTPAnswer> Fetch(int port, const std::string& target, const FetchOptions& opt = {});

// Connects, greets the server in one of these ways, then waits for the server to drop the
// connection; an error when it does not within limit.
enum class Greeting {
  kNothing,    // TCP only, silence
  kTLS,        // a completed TLS handshake, then silence
  kPlainHTTP,  // an HTTP request without TLS
};
Result<> ExpectDropped(int port, Greeting greeting, std::chrono::seconds limit);

// Sends `request` without TLS and returns everything the server answers until it closes.
Result<std::string> PlainRequest(int port, const std::string& request);

class WSClient {
 public:
  struct Options {
    std::string origin;       // sent as Origin when non-empty
    std::string host_header;  // defaults to "127.0.0.1:<port>"
    std::string path = "/ws";
  };
  ~WSClient();

  // An error "status N" when the server refused the upgrade with HTTP status N.
  static Result<std::unique_ptr<WSClient>> Dial(int port, const Options& opt);
  static Result<std::unique_ptr<WSClient>> Dial(int port) { return Dial(port, Options{}); }

  // The next text message as JSON. Errors: "closed" when the server closed the connection,
  // "timeout" when nothing came within limit.
  Result<Json> Read(std::chrono::seconds limit = std::chrono::seconds(30));
  Result<> Send(const Json& message);
  Result<> SendText(const std::string& text);
  Result<> SendBinary(const std::string& data);
  // Succeeds when the server closes the connection before any message arrives.
  Result<> ExpectClosed(std::chrono::seconds limit = std::chrono::seconds(30));
  // The code of the closing frame the server sent, once Read reported "closed"; 0 when the
  // server dropped the connection without a closing handshake.
  int CloseCode() const;
  void Close();

 private:
  struct Impl;
  explicit WSClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::testing
