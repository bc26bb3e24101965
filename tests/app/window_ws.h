// The window's end of /api/stream for the application's tests: app::WS over a client WebSocket
// to the local server on 127.0.0.1, with the handshake's answer and the peer's close code at hand
// (the programs' own dials do not show those). Asio and Beast stay in window_ws.cpp, compiled
// once for every test that opens a window.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/ws.h"

namespace orvane::app::testws {

class IO;

class WindowWS : public WS {
 public:
  // The code of the peer's close frame; 0 before one came.
  virtual int closeCode() = 0;
};

// Opens a WebSocket to 127.0.0.1:port with these header fields; the status of a refused upgrade
// in status.
std::shared_ptr<WindowWS> Open(IO& io, int port, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               int* status = nullptr);

// The I/O thread for the client sockets of a test.
class IO {
 public:
  IO();
  ~IO();
  IO(const IO&) = delete;
  IO& operator=(const IO&) = delete;

 private:
  friend std::shared_ptr<WindowWS> Open(IO&, int, const std::string&,
                                        const std::vector<std::pair<std::string, std::string>>&,
                                        int*);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The window's next message, parsed; {"read": why} when none comes within limit.
nlohmann::json Next(WS& w, std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace orvane::app::testws
