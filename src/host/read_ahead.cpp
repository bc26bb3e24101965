/*
 * A reader thread moves messages from inner_ into ahead_ until a failure or overflow sets ended_,
 * and Read takes them out in order, the two meeting under mu_ and cv_.
 */
#include "host/read_ahead.h"

#include <algorithm>

namespace orvane::host {

ReadAhead::ReadAhead(std::shared_ptr<WSConn> inner, const Context& ctx, std::function<void()> gone)
    : inner_(std::move(inner)) {
  reader_ = std::jthread([this, ctx, gone = std::move(gone)] {
    for (;;) {
      auto m = inner_->Read(ctx);
      std::unique_lock lock(mu_);
      // With 64 messages waiting, the next one is dropped and ends the reading; the 64 stay
      // readable.
      if (!m || ahead_.size() >= kMaxAhead) {
        ended_ = m ? Error("too many messages") : m.error();
        lock.unlock();
        cv_.notify_all();
        if (m) inner_->Close();
        if (gone) gone();
        return;
      }
      ahead_.push_back(std::move(*m));
      lock.unlock();
      cv_.notify_all();
    }
  });
}

ReadAhead::~ReadAhead() {
  inner_->Close();
  if (reader_.joinable()) reader_.join();
}

Result<std::string> ReadAhead::Read(const Context& ctx) {
  auto woken = ctx.OnCancel([this] {
    // Without mu_ the wake-up could fall between Read's check of ready and its wait, and be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto ready = [&] { return !ahead_.empty() || ended_ || ctx.Done(); };
  if (auto d = ctx.Deadline()) {
    cv_.wait_until(lock, *d, ready);
  } else {
    cv_.wait(lock, ready);
  }
  // Queued messages go out before ended_ or a cancelled ctx is reported.
  if (!ahead_.empty()) {
    std::string m = std::move(ahead_.front());
    ahead_.pop_front();
    return m;
  }
  if (ended_) return Fail(*ended_);
  return Fail("connection ended");
}

}  // namespace orvane::host
