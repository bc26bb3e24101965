/*
 * Opens IPv4 UDP sockets through Winsock whose blocking receive another thread can end. OpenUDP
 * starts Winsock, sets the socket options, binds to all local addresses and ties a read event to
 * the socket, then hands the handle and both events to a WinUDP, which owns them from then on.
 * Before that hand-over, a step that returns an error first closes what was opened.
 */
#include "lan/udp.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/format.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace orvane::lan {
namespace {

Result<> Startup() {
  static std::once_flag once;
  static int rc = 0;
  // The result is kept in a static, so after a failed start later calls report the same error
  // without trying again.
  std::call_once(once, [] {
    WSADATA data;
    rc = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (rc != 0) return Errorf("winsock: error %d", rc);
  return {};
}

// The socket waits through WSAEventSelect: Receive waits for its read event or the stop event
// that Close sets, so the handle is closed only by the destructor, after every user returned.
class WinUDP final : public UDPSocket {
 public:
  WinUDP(SOCKET s, WSAEVENT readable, WSAEVENT stop) : s_(s), readable_(readable), stop_(stop) {}
  ~WinUDP() override {
    closesocket(s_);
    WSACloseEvent(readable_);
    WSACloseEvent(stop_);
  }

  Result<> SendTo(const IP& ip, uint16_t port, std::span<const uint8_t> data) override {
    if (!ip.Is4()) return Fail("send: not an IPv4 address");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // sin_addr is in network byte order, as are these four bytes, so they are copied without
    // swapping; the port does need htons.
    auto b = ip.To4();
    std::memcpy(&to.sin_addr, b.data(), 4);
    // WSAEventSelect has made the socket non-blocking, so a full send buffer comes back as an
    // error instead of being waited out.
    int n = sendto(s_, reinterpret_cast<const char*>(data.data()), int(data.size()), 0,
                   reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n == SOCKET_ERROR) {
      return Errorf("send to %s:%d: error %d", ip.String(), port, WSAGetLastError());
    }
    return {};
  }

  Result<Datagram> Receive(std::span<uint8_t> buf) override {
    for (;;) {
      // The wait reports the lowest signalled index, so with stop_ first a close wins over
      // datagrams still queued.
      WSAEVENT events[2] = {stop_, readable_};
      DWORD r = WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
      if (r == WSA_WAIT_EVENT_0) return Fail("receive: socket closed", kClosed);
      if (r != WSA_WAIT_EVENT_0 + 1) return Errorf("receive: wait: error %d", WSAGetLastError());
      // The reset must come before the read: recvfrom sets the event again when more datagrams are
      // queued, and a later reset would wipe that signal and leave them waiting.
      WSAResetEvent(readable_);
      sockaddr_in from{};
      int len = sizeof from;
      int n = recvfrom(s_, reinterpret_cast<char*>(buf.data()), int(buf.size()), 0,
                       reinterpret_cast<sockaddr*>(&from), &len);
      Datagram d;
      if (n == SOCKET_ERROR) {
        int e = WSAGetLastError();
        if (e == WSAEWOULDBLOCK || e == WSAECONNRESET || e == WSAEINTR) continue;
        // An oversized datagram still counts as received, with a size one past the buffer: 1501
        // for a buffer of 1500, of which only 1500 bytes are filled.
        if (e != WSAEMSGSIZE) return Errorf("receive: error %d", e);
        // Windows drops the rest of a datagram that did not fit and only says so.
        d.size = buf.size() + 1;
        d.truncated = true;
      } else {
        d.size = size_t(n);
      }
      const auto* b = reinterpret_cast<const uint8_t*>(&from.sin_addr);
      d.from = IP::V4(b[0], b[1], b[2], b[3]);
      d.from_port = ntohs(from.sin_port);
      return d;
    }
  }

  // The event is manual-reset and stays set, so every later Receive fails with kClosed too.
  void Close() override { WSASetEvent(stop_); }

 private:
  SOCKET s_;
  WSAEVENT readable_;
  WSAEVENT stop_;
};

}  // namespace

Result<std::unique_ptr<UDPSocket>> OpenUDP(uint16_t port) {
  ORV_TRY(Startup());
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return Errorf("udp socket: error %d", WSAGetLastError());
  auto fail = [&](const char* what) {
    // Read first, since closesocket can overwrite the last error.
    int e = WSAGetLastError();
    closesocket(s);
    return Errorf("%s: error %d", what, e);
  };
  BOOL on = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) != 0)
    return fail("udp socket: broadcast");
  // Another program on the same port must make this fail, not share the port.
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0)
    return fail("udp socket: exclusive");
  // An ICMP "port unreachable" for an earlier send would otherwise fail the next receive.
  BOOL off = FALSE;
  DWORD unused = 0;
  // The result can be ignored because Receive goes back to waiting on WSAECONNRESET anyway.
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &unused, nullptr, nullptr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = WSAGetLastError();
    closesocket(s);
    return Errorf("listen udp 0.0.0.0:%d: bind: error %d", port, e);
  }
  WSAEVENT readable = WSACreateEvent();
  WSAEVENT stop = WSACreateEvent();
  // A datagram that arrived since bind sets readable at once, so it does not wait for the next
  // one.
  if (readable == WSA_INVALID_EVENT || stop == WSA_INVALID_EVENT ||
      WSAEventSelect(s, readable, FD_READ) != 0) {
    int e = WSAGetLastError();
    if (readable != WSA_INVALID_EVENT) WSACloseEvent(readable);
    if (stop != WSA_INVALID_EVENT) WSACloseEvent(stop);
    closesocket(s);
    return Errorf("udp socket: events: error %d", e);
  }
  return std::unique_ptr<UDPSocket>(new WinUDP(s, readable, stop));
}

}  // namespace orvane::lan
