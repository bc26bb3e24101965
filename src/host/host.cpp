/*
 * Holds the process-wide hooks and the Host functions that tie the session registry, pairing,
 * discovery and the session log together. Work on several sessions runs over a snapshot, so
 * sending and ending happen outside the registry's own calls. Discovery passes callbacks that use
 * this Host, which must therefore outlive that call.
 */
#include "host/host.h"
#include "host/quality.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "base/files.h"
#include "capture/encoders_view.h"
#include "lan/address.h"

namespace orvane::host {

Host::Host() = default;
Host::~Host() { jobsCtx_.Cancel(); }
namespace {

std::mutex g_hooks_mu;
std::function<void()> g_restart;

// Built on first use, so it does not depend on the initialisation order of other globals.
capture::EncodersView& Encoders() {
  static capture::EncodersView view;
  return view;
}

}  // namespace

void SetRestartHook(std::function<void()> hook) {
  std::lock_guard lock(g_hooks_mu);
  g_restart = std::move(hook);
}
// Returns a copy, so the caller runs the hook with the mutex released.
std::function<void()> GetRestartHook() {
  std::lock_guard lock(g_hooks_mu);
  return g_restart;
}
void SetEncoderLister(std::function<capture::EncoderMap()> lister) {
  Encoders().SetLister(std::move(lister));
}
capture::EncoderMap ListEncoders() { return Encoders().Get(); }
void WaitEncoders() { Encoders().Wait(); }

Response Host::serveLAN(Request&) { return writeJSON(lan.JSON()); }

void Host::Discovery(const Context& ctx) {
  DiscoveryParts parts;
  // Called from both the announcing thread and the receiver thread, so whatever it reads must be
  // fixed after start or locked.
  parts.announcement = [this] {
    return announcement(*Cfg, CertFP, int(Mons.size()), lan::lanMAC());
  };
  parts.list = &lan;
  parts.onRound = [this] { writePublicInfo(); };
  runDiscovery(ctx, parts);
}

void Host::writeSessionLine(const std::string& message) {
  log::Line(message);
  if (!LogFile) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  files::LocalTime(now, &tm);
  // The stamp takes 20 characters and a terminator.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &tm);
  LogFile->AppendLine(stamp, message);
}

// ---- The Host's entry points over the registry: each takes a snapshot, then calls out. ----

std::vector<std::string> Host::names() {
  std::vector<std::string> out = registry.deviceNames();
  for (const auto& j : registry.joins()) out.push_back("join:" + j->Name);
  // An empty code means that no pairing is running.
  if (auto p = Pair.Current(); !p.code.empty()) out.push_back("pair:" + p.name + ":" + p.code);
  return out;
}

int Host::freePad() { return registry.freePad(); }

void Host::EndAll(const std::string& reason) {
  const auto live = registry.snapshot();
  for (const auto& s : live) endSession(s, reason);
  Pair.Cancel();
  // Comes last, so that the names are collected after the sessions and the pairing have ended.
  Notify->Sessions(names());
}

void Host::broadcastRoster() {
  auto snapshot = registry.snapshot();
  std::stable_sort(snapshot.begin(), snapshot.end(),
                   [](const auto& a, const auto& b) { return a->Started < b->Started; });
  for (const auto& r : snapshot) {
    // Each recipient gets its own message because You differs: three sessions mean three messages
    // of three entries, each with one You set.
    proto::Msg m;
    m.T = "roster";
    for (const auto& other : snapshot) {
      proto::RosterEntry e;
      // Held for one entry at a time and released before the send below.
      MutexLock lock(other->pmu);
      e.Name = other->DeviceName;
      e.Email = other->Email;
      e.Guest = other->Guest;
      e.Perm = other->permString();
      e.Pad = other->Pad;
      e.You = other == r;
      m.Roster.push_back(std::move(e));
    }
    // A failed send is only logged, so the remaining sessions still get their roster.
    if (auto sent = r->send(Context(), m); !sent) {
      log::Printf("roster to %s: %v", r->ID, sent.error());
    }
  }
}

}  // namespace orvane::host
