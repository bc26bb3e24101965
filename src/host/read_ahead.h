// host/read_ahead.h: a WebSocket that is read all the time, so that its end is seen at once.
//
// A guest waits for the owner's decision with nobody reading its socket, and a page closed
// meanwhile would only be noticed after the wait. ReadAhead reads the socket on a thread of
// its own, keeps what arrives for Read, and calls gone() once the socket fails or closes. A
// cancelled Read here does not spoil the socket (nothing was cut short below), so a wait for
// something else can end a Read and the conversation goes on.
//
// Threads: Read from one task at a time, Write and Close from any; the reading thread is owned
// and joined by the destructor (after Close).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "host/ws_conn.h"

namespace orvane::host {

class ReadAhead final : public WSConn {
 public:
  // Starts reading inner within ctx; gone runs once on the reading thread when reading ends.
  ReadAhead(std::shared_ptr<WSConn> inner, const Context& ctx, std::function<void()> gone);
  ~ReadAhead() override;

  void SetReadLimit(size_t limit) override { inner_->SetReadLimit(limit); }
  Result<std::string> Read(const Context& ctx) override;
  Result<> Write(std::string_view text, std::chrono::milliseconds limit) override {
    return inner_->Write(text, limit);
  }
  void Close() override { inner_->Close(); }

 private:
  // What a viewer may send ahead of being read; beyond it the viewer is flooding.
  static constexpr size_t kMaxAhead = 64;

  std::shared_ptr<WSConn> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> ahead_;
  std::optional<Error> ended_;
  std::jthread reader_;
};

}  // namespace orvane::host
