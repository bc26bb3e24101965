#include "capture/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"

namespace orvane::capture {
namespace {

class Listener final : public UdpListener {
 public:
  Listener(int fd, int port) : fd_(fd), port_(port) {}
  ~Listener() override { ::close(fd_); }

  int Port() const override { return port_; }

  long Receive(uint8_t* buf, size_t size) override {
    for (;;) {
      if (shut_.load()) return -1;
      ssize_t n = ::recv(fd_, buf, size, 0);
      if (n > 0) return long(n);
      // 0 is what a shut-down socket gives (an empty datagram is never RTP either).
      if (n == 0) {
        if (shut_.load()) return -1;
        continue;
      }
      if (errno != EINTR) return -1;
    }
  }

  // shutdown on a UDP socket wakes a blocked recv (which then returns 0) without closing the
  // descriptor, so the receiving thread never reads from a number that was reused meanwhile.
  void Shutdown() override {
    shut_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  const int fd_;
  const int port_;
  std::atomic<bool> shut_{false};
};

}  // namespace

Result<std::unique_ptr<UdpListener>> ListenLoopback(int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("listen udp: %s", ErrnoText(errno));
  // Without privileges SO_RCVBUF is capped at net.core.rmem_max; SO_RCVBUFFORCE passes the cap
  // where we may (root, CAP_NET_ADMIN).
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer) != 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("set receive buffer: %s", ErrnoText(e));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("listen udp 127.0.0.1:0: %s", ErrnoText(e));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return std::unique_ptr<UdpListener>(new Listener(fd, ntohs(addr.sin_port)));
}

}  // namespace orvane::capture
