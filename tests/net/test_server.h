// A small HTTP and WebSocket server for the client tests, over real TCP (and TLS with a
// certificate made in the test) on a loopback address. One I/O thread, joined on destruction;
// the networking library stays in test_server.cpp.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace orvane::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
  std::string fingerprint;  // SHA-256 of the DER, 64 lower-case hex digits
};
// A self-signed ECDSA P-256 certificate for these DNS names and IP addresses.
TestCert MakeCert(const std::vector<std::string>& dns, const std::vector<std::string>& ips);

class TestServer {
 public:
  enum class Mode {
    // HTTP: "/big/N" answers N bytes; "/status/N" answers status N; anything else answers 200
    // with the body "METHOD target|Host|X-Echo|body" and the header X-Answer: yes.
    kHTTP,
    // Accepts TCP connections and never reads or answers.
    kSilent,
    // WebSocket on any path but "/refuse" (404): echoes text messages; "big:N" is answered with
    // N bytes; "headers?" with "Authorization|Origin" of the upgrade request.
    kWS,
  };
  // cert null: plain TCP.
  TestServer(Mode mode, const TestCert* cert, const std::string& address = "127.0.0.1");
  ~TestServer();

  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
};

}  // namespace orvane::testing
