#include "host/host.h"

#include <ctime>
#include <mutex>

#include "base/files.h"
#include "capture/encoders_view.h"
#include "lan/address.h"

namespace orvane::host {
namespace {

std::mutex g_hooks_mu;
std::function<void()> g_restart;

capture::EncodersView& Encoders() {
  static capture::EncodersView view;
  return view;
}

}  // namespace

void SetRestartHook(std::function<void()> hook) {
  std::lock_guard lock(g_hooks_mu);
  g_restart = std::move(hook);
}
std::function<void()> GetRestartHook() {
  std::lock_guard lock(g_hooks_mu);
  return g_restart;
}
void SetEncoderLister(std::function<capture::EncoderMap()> lister) {
  Encoders().SetLister(std::move(lister));
}
capture::EncoderMap ListEncoders() { return Encoders().Get(); }

void Host::Discovery(const Context& ctx) {
  DiscoveryParts parts;
  parts.announcement = [this] {
    return announcement(*Cfg, CertFP, int(Mons.size()), lan::lanMAC());
  };
  parts.list = &lan;
  parts.onRound = [this] { writePublicInfo(); };
  runDiscovery(ctx, parts);
}
void Host::AccountLoop(const Context& ctx) { ctx.Wait(); }
void Host::RelayLoop(const Context& ctx) { ctx.Wait(); }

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
