// lan/udp.h: an IPv4 UDP socket with broadcast sending, for discovery and wake packets.
//
// Implemented per platform (lan/linux/udp.cpp, lan/win/udp.cpp). One socket is shared by a
// sender, a receiver and a closer: SendTo and Receive may run at the same time on different
// threads, and Close may be called from any thread (also more than once) to end a Receive that
// is waiting. The descriptor itself is released when the object is destroyed, after every user
// has returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/ip.h"

namespace orvane::lan {

struct Datagram {
  size_t size = 0;  // the datagram's real length, also when it did not fit the buffer
  bool truncated = false;
  IP from;
  uint16_t from_port = 0;
};

class UDPSocket {
 public:
  virtual ~UDPSocket() = default;

  // Sends one datagram to ip:port (broadcast addresses included).
  virtual Result<> SendTo(const IP& ip, uint16_t port, std::span<const uint8_t> data) = 0;
  // Waits for the next datagram and copies as much of it as fits into buf. After Close, an
  // error of kind kClosed.
  virtual Result<Datagram> Receive(std::span<uint8_t> buf) = 0;
  // Ends a waiting Receive and every later one.
  virtual void Close() = 0;

  static constexpr std::string_view kClosed = "closed";
};

// Opens a socket on port of all local IPv4 addresses (0: a port the system chooses), with
// broadcast sending allowed. A port already held by another socket is an error.
Result<std::unique_ptr<UDPSocket>> OpenUDP(uint16_t port);

}  // namespace orvane::lan
