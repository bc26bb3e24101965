// An injector that records every call as one line ("key 0x2a ext=0 down=1"), for tests and
// benchmarks of what the handler injects. Failing calls can be switched on per operation.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "input/injector.h"

namespace orvane::testing {

class RecordingInjector final : public input::Injector {
 public:
  Result<> Button(int button, bool down) override {
    return record("button", Format("button %d down=%d", button, int(down)));
  }
  Result<> Key(uint16_t scan, bool extended, bool down) override {
    return record("key", Format("key %#x ext=%d down=%d", scan, int(extended), int(down)));
  }
  Result<> MoveAbs(int x, int y) override { return record("abs", Format("abs %d %d", x, y)); }
  Result<> MoveRel(int dx, int dy) override { return record("rel", Format("rel %d %d", dx, dy)); }
  Result<> Text(const std::string& text) override {
    return record("text", Format("text %d bytes", int(text.size())));
  }
  Result<> Wheel(int dx, int dy) override { return record("wheel", Format("wheel %d %d", dx, dy)); }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Calls of this operation ("key", "button", ...) fail with "refused" (and are still recorded).
  void FailOn(const std::string& op, bool fail = true) {
    std::lock_guard lock(mu_);
    if (fail)
      failing_.insert(op);
    else
      failing_.erase(op);
  }

 private:
  Result<> record(const std::string& op, std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
    if (failing_.contains(op)) return Fail("refused");
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::set<std::string> failing_;
};

}  // namespace orvane::testing
