// capture/udp.h: the loopback UDP listener that receives an encoder's RTP.
//
// Bound to 127.0.0.1 on a port the system chooses. One thread receives; any thread may call
// Shutdown, which makes a Receive in progress (and every later one) return at once; the socket
// itself is closed by the destructor, after the receiving thread has let go of it.
// Linux: capture/linux/udp.cpp; Windows: capture/win/udp.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"

namespace orvane::capture {

class UdpListener {
 public:
  virtual ~UdpListener() = default;
  virtual int Port() const = 0;
  // One datagram into buf; its length, or -1 once the socket was shut down or failed.
  virtual long Receive(uint8_t* buf, size_t size) = 0;
  virtual void Shutdown() = 0;
};

// An IPv4 socket on 127.0.0.1 with a receive buffer of receive_buffer bytes (as far as the
// system allows).
Result<std::unique_ptr<UdpListener>> ListenLoopback(int receive_buffer);

}  // namespace orvane::capture
