/*
 * Sends and receives IPv4 datagrams on a socket whose blocking wait another thread can end.
 * OpenUDP prepares the socket and an eventfd and hands both to the object, which owns them until
 * it is destroyed. Receive sleeps in poll on the two descriptors and reads the socket only once
 * poll reports data. SendTo uses the socket alone, so a Close does not stop it.
 */
#include "lan/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace orvane::lan {
namespace {

// A datagram socket and an eventfd: Close signals the eventfd, which wakes the receiver's poll.
// Closing the descriptor itself from another thread would neither wake a blocked recvfrom
// reliably nor be safe against the number being reused, so that waits for the destructor.
class LinuxUDP final : public UDPSocket {
 public:
  LinuxUDP(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~LinuxUDP() override {
    ::close(fd_);
    ::close(wake_);
  }

  Result<> SendTo(const IP& ip, uint16_t port, std::span<const uint8_t> data) override {
    if (!ip.Is4()) return Fail("send: not an IPv4 address");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    auto b = ip.To4();
    std::memcpy(&to.sin_addr, b.data(), 4);
    ssize_t n;
    // A signal may interrupt the call before anything is sent, so it is repeated.
    do {
      n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Errorf("send to %s:%d: %s", ip.String(), port, std::strerror(errno));
    return {};
  }

  Result<Datagram> Receive(std::span<uint8_t> buf) override {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Errorf("receive: %s", std::strerror(errno));
      // Checked before the data, so closing wins over datagrams still queued. The eventfd is never
      // read and stays signalled, which makes later calls fail here too.
      if (fds[1].revents) return Fail("receive: socket closed", kClosed);
      // Data together with an error flag goes on to recvfrom; an error flag alone ends the call.
      if (!(fds[0].revents & POLLIN)) {
        if (fds[0].revents) return Fail("receive: socket error");
        continue;
      }
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // MSG_TRUNC makes the call answer the datagram's real length.
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        // Readiness can be out of date by the time of the read, for instance when the kernel drops
        // a datagram with a bad checksum. MSG_DONTWAIT then brings control back to poll, where
        // Close can still wake it; a blocking read could not be woken.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return Errorf("receive: %s", std::strerror(errno));
      }
      Datagram d;
      d.size = size_t(n);
      // A 1500-byte datagram read into 1024 bytes gives size 1500 and truncated true, so size must
      // not be used as the count of valid bytes in buf.
      d.truncated = d.size > buf.size();
      const auto* b = reinterpret_cast<const uint8_t*>(&from.sin_addr);
      d.from = IP::V4(b[0], b[1], b[2], b[3]);
      d.from_port = ntohs(from.sin_port);
      return d;
    }
  }

  void Close() override {
    uint64_t one = 1;
    // Repeated calls just add to the counter. A write refused because the counter is full does no
    // harm, as the eventfd is then already readable.
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

 private:
  int fd_;
  int wake_;
};

}  // namespace

Result<std::unique_ptr<UDPSocket>> OpenUDP(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("udp socket: %s", std::strerror(errno));
  int on = 1;
  // Without this option Linux refuses sends to a broadcast address with EACCES.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    // Saved because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Errorf("udp socket: broadcast: %s", std::strerror(e));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("listen udp 0.0.0.0:%d: bind: %s", port, std::strerror(e));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return Errorf("udp socket: eventfd: %s", std::strerror(e));
  }
  return std::unique_ptr<UDPSocket>(new LinuxUDP(fd, wake));
}

}  // namespace orvane::lan
