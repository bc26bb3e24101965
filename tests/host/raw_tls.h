// A bare TLS client for tests that need the server to see a chosen peer address (the socket is
// bound to a local address first, such as one the test added to lo in its private network
// namespace) or that leave a request unfinished. Blocking, with every wait bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orvane::testing {

// Adds address/32 to lo; already there is no error. Only inside the test's own namespace.
inline bool AddLoopbackAddress(const std::string& address) {
  std::string cmd = "ip addr replace " + address + "/32 dev lo";
  return std::system(cmd.c_str()) == 0;
}

class RawTLS {
 public:
  // Connects from source to source:port (both ends on lo), completing the TLS handshake when
  // asked. ok() tells whether that got through.
  RawTLS(const std::string& source, int port, bool handshake,
         std::chrono::seconds limit = std::chrono::seconds(15)) {
    // A server that closed first makes a write fail, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{long(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &a.sin_addr) != 1) return;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    a.sin_port = htons(uint16_t(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (!handshake) {
      ok_ = true;
      return;
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~RawTLS() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  RawTLS(const RawTLS&) = delete;
  RawTLS& operator=(const RawTLS&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }

  bool Send(std::string_view data) {
    return ok_ && ssl_ && SSL_write(ssl_, data.data(), int(data.size())) == int(data.size());
  }
  // Reads until the server closes the connection; what came, and false when it was still open
  // after limit.
  bool ReadToClose(std::string& got, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (ssl_ && SSL_pending(ssl_) == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) == 0) return false;
      }
      char buf[4096];
      int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : int(::read(fd_, buf, sizeof buf));
      if (n <= 0) return true;
      got.append(buf, size_t(n));
    }
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

}  // namespace orvane::testing
