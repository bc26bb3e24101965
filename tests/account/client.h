// Plain-HTTP clients of the sign-in service for tests and benchmarks: requests and WebSockets
// with a bearer token, every wait bounded. The networking library stays in client.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvane::testing::acct {

struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
  // The body as JSON when it is some (else null).
  Json Parsed() const;
};

// One request on a fresh connection to 127.0.0.1:port; the token goes in Authorization.
Result<Answer> Call(int port, const std::string& method, const std::string& target,
                    const std::string& body = "", const std::string& token = "",
                    const std::string& content_type = "application/json",
                    const std::vector<std::pair<std::string, std::string>>& headers = {});

// A connection kept open for many requests (benchmarks).
class Conn {
 public:
  ~Conn();
  static Result<std::unique_ptr<Conn>> Open(int port);
  Result<Answer> Call(const std::string& method, const std::string& target, const std::string& body,
                      const std::string& token);

 private:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class WS {
 public:
  ~WS();
  // An error "status N: body" when the service refused the upgrade.
  static Result<std::unique_ptr<WS>> Dial(int port, const std::string& target,
                                          const std::string& token);
  // The next message's data. Errors: "closed", "timeout".
  Result<std::string> Read(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Whether the last message read was binary.
  bool LastBinary() const;
  Result<> Send(const std::string& data, bool binary = false);
  // Succeeds when the peer closes before any message arrives.
  Result<> ExpectClosed(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void Close();

 private:
  struct Impl;
  explicit WS(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::testing::acct
