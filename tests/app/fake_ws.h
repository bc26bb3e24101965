// An in-memory WebSocket end for the bridge's tests: the test pushes what the far side sends
// and waits for what the bridge wrote.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/ws.h"

namespace orvane::app::testing {

class FakeWS : public WS {
 public:
  // What the far side sends; Read hands it out in order.
  void Push(std::string m) {
    {
      std::lock_guard lock(mu_);
      in_.push_back(std::move(m));
    }
    cv_.notify_all();
  }
  // The far side goes away.
  void Hangup() { Close(); }

  // Waits until the bridge wrote at least n messages (or the end closed); a copy of them.
  std::vector<std::string> WaitWritten(size_t n,
                                       std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return written_.size() >= n || closed_; });
    return written_;
  }
  bool WaitClosed(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closed_; });
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  bool closed_normally() {
    std::lock_guard lock(mu_);
    return normal_;
  }

  void SetReadLimit(size_t limit) override {
    std::lock_guard lock(mu_);
    limit_ = limit;
  }
  Result<std::string> Read(const Context& ctx) override {
    auto reg = ctx.OnCancel([this] { cv_.notify_all(); });
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return Fail("closed");
      if (ctx.Done()) return Fail("connection ended");
      if (!in_.empty()) break;
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    std::string m = std::move(in_.front());
    in_.pop_front();
    if (m.size() > limit_) {
      closed_ = true;
      cv_.notify_all();
      return Fail("message too big");
    }
    return m;
  }
  Result<> Write(std::string_view text, std::chrono::milliseconds) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail("closed");
      written_.emplace_back(text);
    }
    cv_.notify_all();
    return {};
  }
  void CloseNormal() override {
    {
      std::lock_guard lock(mu_);
      if (!closed_) normal_ = true;
    }
    Close();
  }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  std::vector<std::string> written_;
  size_t limit_ = 16 << 20;
  bool closed_ = false;
  bool normal_ = false;
};

}  // namespace orvane::app::testing
