// The loopback RTP listener on Windows. The socket is made non-blocking by WSAEventSelect; a
// receive waits on its read event and on a stop event together, so Shutdown wakes it without
// closing the socket under it.
#include "capture/udp.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <mutex>

#include "base/format.h"

namespace orvane::capture {
namespace {

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

// Calls WSAStartup once and keeps its result, so a failure is reported again by each later call.
// WSAStartup returns its error code directly.
Result<> StartWinsock() {
  static int status = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (status != 0) return Errorf("listen udp: WSAStartup: error %d", status);
  return {};
}

class Listener final : public UdpListener {
 public:
  Listener(SOCKET s, WSAEVENT readable, HANDLE stop, int port)
      : sock_(s), readable_(readable), stop_(stop), port_(port) {}
  ~Listener() override {
    closesocket(sock_);
    WSACloseEvent(readable_);
    CloseHandle(stop_);
  }

  int Port() const override { return port_; }

  // Tries recv first and waits only when nothing is queued. The read event is reset before recv,
  // so a datagram that arrives after the reset signals it again; a reset after an empty recv could
  // wipe out that signal and leave the thread asleep beside a waiting datagram.
  long Receive(uint8_t* buf, size_t size) override {
    for (;;) {
      if (shut_.load()) return -1;
      WSANETWORKEVENTS events;
      WSAEnumNetworkEvents(sock_, readable_, &events);  // resets the read event
      int n = recv(sock_, reinterpret_cast<char*>(buf), int(size), 0);
      if (n > 0) return n;
      if (n == 0) continue;
      int err = WSAGetLastError();
      if (err == WSAEMSGSIZE || err == WSAECONNRESET) continue;  // too long, or an old ICMP
      if (err != WSAEWOULDBLOCK) return -1;
      HANDLE wait[2] = {readable_, stop_};
      // When both events are set, the lower index wins and the loop goes round once more, where
      // the check of shut_ ends it.
      if (WaitForMultipleObjects(2, wait, FALSE, INFINITE) != WAIT_OBJECT_0) return -1;
    }
  }

  void Shutdown() override {
    shut_.store(true);
    SetEvent(stop_);
  }

 private:
  const SOCKET sock_;
  const WSAEVENT readable_;
  const HANDLE stop_;
  const int port_;
  std::atomic<bool> shut_{false};
};

}  // namespace

Result<std::unique_ptr<UdpListener>> ListenLoopback(int receive_buffer) {
  ORV_TRY(StartWinsock());
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Errorf("listen udp: error %d", WSAGetLastError());
  // Takes the error code before closesocket can replace it.
  auto fail = [&](const char* what) {
    int err = WSAGetLastError();
    closesocket(s);
    return Errorf("%s: error %d", what, err);
  };
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
                 sizeof receive_buffer) != 0) {
    return fail("set receive buffer");
  }
  // A datagram that once bounced (ICMP port unreachable) must not fail later receives.
  BOOL off = FALSE;
  DWORD bytes = 0;
  // The result is not checked, because Receive also skips WSAECONNRESET.
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
  // The port stays 0 from the zero initialisation, so bind picks a free one and getsockname below
  // reads it back for Port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("listen udp 127.0.0.1:0");
  }
  int len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  WSAEVENT readable = WSACreateEvent();
  // Manual reset, and nothing resets it: a Shutdown that comes just before the wait is still seen,
  // as is one before a later Receive.
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (readable == WSA_INVALID_EVENT || !stop || WSAEventSelect(s, readable, FD_READ) != 0) {
    if (readable != WSA_INVALID_EVENT) WSACloseEvent(readable);
    if (stop) CloseHandle(stop);
    return fail("listen udp: events");
  }
  return std::unique_ptr<UdpListener>(new Listener(s, readable, stop, ntohs(addr.sin_port)));
}

}  // namespace orvane::capture
