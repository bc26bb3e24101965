// Trusted devices: the lists in host.json, and ending the sessions of a removed device.
#include "base/crypto.h"
#include "host/host.h"

namespace orvane::host {
namespace {

// Holds the config lock over both lists and returns a copy, so the result stays usable after the
// lock is released. The paired list is searched first, so its entry wins when both lists match;
// without a match the device is blank and the flag false.
template <class Pred>
std::pair<proto::Device, bool> FindDevice(config::Config& cfg, Pred pred) {
  std::lock_guard lock(cfg);
  for (const auto* list : {&cfg.Paired, &cfg.AcctTrust}) {
    if (!*list) continue;
    for (const auto& d : **list) {
      if (pred(d)) return {d, true};
    }
  }
  return {proto::Device{}, false};
}

}  // namespace

std::pair<proto::Device, bool> Host::trusted(const std::string& key) {
  return FindDevice(*Cfg, [&](const proto::Device& d) { return d.Key == key; });
}

// Matches on the ID instead of the key; FindDevice takes the config lock here too.
std::pair<proto::Device, bool> Host::trustedNoLock(const std::string& id) {
  return FindDevice(*Cfg, [&](const proto::Device& d) { return d.ID == id; });
}

proto::Device Host::addPaired(const std::string& key, const std::string& name) {
  proto::Device d;
  d.ID = keyID(key);
  d.Name = name;
  d.Key = key;
  d.Source = "paired";
  d.Added = Now();
  {
    std::lock_guard lock(*Cfg);
    if (!Cfg->Paired) Cfg->Paired.emplace();
    Cfg->Paired->push_back(d);
  }
  // A failed save is only logged: the device stays in the list in memory.
  if (auto saved = Cfg->Save(); !saved)
    log::Printf("save %s: %v", config::kFileName, saved.error());
  return d;
}

void Host::kickDevice(const std::string& id) {
  for (const auto& s : registry.snapshot()) {
    if (s->DeviceID == id) endSession(s, "device removed on the host");
  }
}

}  // namespace orvane::host
