#include "host/host.h"

#include <ctime>
#include <mutex>

#include "base/files.h"

namespace orvane::host {
namespace {

std::mutex g_hooks_mu;
std::function<void()> g_restart;
std::function<std::vector<std::string>()> g_encoders;

}  // namespace

void SetRestartHook(std::function<void()> hook) {
  std::lock_guard lock(g_hooks_mu);
  g_restart = std::move(hook);
}
std::function<void()> GetRestartHook() {
  std::lock_guard lock(g_hooks_mu);
  return g_restart;
}
void SetEncoderLister(std::function<std::vector<std::string>()> lister) {
  std::lock_guard lock(g_hooks_mu);
  g_encoders = std::move(lister);
}
std::vector<std::string> ListEncoders() {
  std::function<std::vector<std::string>()> lister;
  {
    std::lock_guard lock(g_hooks_mu);
    lister = g_encoders;
  }
  return lister ? lister() : std::vector<std::string>{};
}

void Host::Discovery(const Context& ctx) { ctx.Wait(); }
void Host::AccountLoop(const Context& ctx) { ctx.Wait(); }
void Host::RelayLoop(const Context& ctx) { ctx.Wait(); }

Result<> Host::Serve(const Context& ctx, const TLSIdentity&) {
  // The HTTPS server is not built yet: the host idles until interrupted.
  ctx.Wait();
  return {};
}

void Host::EndAll(const std::string&) {}

void Host::writeSessionLine(const std::string& message) {
  log::Line(message);
  if (!LogFile) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  files::LocalTime(now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &tm);
  LogFile->Append(std::string(stamp) + message + "\n");
}

}  // namespace orvane::host
