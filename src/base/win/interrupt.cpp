#include <windows.h>

#include <atomic>
#include <mutex>

#include "base/interrupt.h"

namespace orvane {
namespace {

// The console control handler is process-wide, so the context it cancels is too.
std::mutex g_mu;
Context* g_ctx = nullptr;

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard lock(g_mu);
  if (g_ctx) g_ctx->Cancel();
  return TRUE;  // handled: the process is not ended by the default handler
}

class ConsoleWatch final : public InterruptWatch {
 public:
  explicit ConsoleWatch(Context ctx) : ctx_(std::move(ctx)) {
    std::lock_guard lock(g_mu);
    g_ctx = &ctx_;
  }
  ~ConsoleWatch() override { Stop(); }

  void Stop() override {
    if (stopped_.exchange(true)) return;
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    std::lock_guard lock(g_mu);
    g_ctx = nullptr;
  }

 private:
  Context ctx_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

Result<std::unique_ptr<InterruptWatch>> WatchInterrupt(Context ctx) {
  auto watch = std::make_unique<ConsoleWatch>(std::move(ctx));
  if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    return Fail("SetConsoleCtrlHandler failed");
  }
  return std::unique_ptr<InterruptWatch>(std::move(watch));
}

}  // namespace orvane
