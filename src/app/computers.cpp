/*
 * Merges three sources into one list, with the certificate fingerprint as the key that tells
 * whether two records mean the same computer. BuildComputers makes rows from LAN sightings, lets
 * account entries mark them or add rows, then fills in remembered hosts; EncodeComputer turns a
 * row into JSON. Remember updates the stored hosts that a later BuildComputers reads, and its
 * refusal to replace a pinned fingerprint is what keeps the warning there alive.
 */
#include "app/computers.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace orvane::app {

OrderedJson EncodeComputer(const Computer& c) {
  OrderedJson o;
  o["id"] = c.id;
  o["name"] = c.name;
  o["online"] = c.online;
  o["where"] = c.where;
  o["this"] = c.this_pc;
  o["paused"] = c.paused;
  o["mons"] = c.mons;
  o["mode"] = c.mode;
  o["can_wake"] = c.can_wake;
  o["mine"] = c.mine;
  o["warning"] = c.warning;
  o["fingerprint"] = c.fingerprint;
  o["last_seen"] = FormatTime(c.last_seen);
  return o;
}

std::vector<Computer> BuildComputers(const persisted& store, const std::vector<Seen>& lan,
                                     const std::vector<acctComputer>& account,
                                     std::string_view local_id) {
  std::vector<Computer> out;
  std::map<std::string, size_t> by_fp;
  // An empty local_id matches nothing, so an entry with an empty id is not taken for this PC.
  auto is_this = [&](const std::string& id) { return !local_id.empty() && id == local_id; };

  for (const Seen& s : lan) {
    Computer c;
    c.id = s.ID;
    c.name = s.Name;
    c.paused = s.Paused;
    c.mons = s.Mons;
    c.mode = s.Mode;
    c.fingerprint = s.Fingerprint;
    c.online = true;
    c.where = "lan";
    c.last_seen = s.At;
    c.this_pc = is_this(s.ID);
    if (auto k = store.known.find(s.ID);
        k != store.known.end() && k->second.fingerprint != s.Fingerprint) {
      c.warning = std::string(kCertChanged);
    }
    out.push_back(std::move(c));
    // An index, since a pointer into out would dangle once push_back reallocates.
    by_fp[s.Fingerprint] = out.size() - 1;
  }
  for (const acctComputer& a : account) {
    if (auto it = by_fp.find(a.Fingerprint); it != by_fp.end()) {
      // Only ownership, name and account id come from the account: a row seen on the LAN stays
      // online and "lan" even when the account calls it offline.
      out[it->second].mine = true;
      out[it->second].name = a.Name;
      if (out[it->second].account_id.empty()) out[it->second].account_id = a.ID;
      continue;
    }
    Computer c;
    c.id = std::string(kAccountPrefix) + a.ID;
    c.account_id = a.ID;
    c.name = a.Name;
    c.mode = a.Mode;
    c.fingerprint = a.Fingerprint;
    c.online = a.Online;
    c.where = a.Online ? "internet" : "offline";
    c.mine = true;
    c.last_seen = a.LastBeat;
    out.push_back(std::move(c));
    by_fp[a.Fingerprint] = out.size() - 1;
  }
  for (const auto& [id, k] : store.known) {
    if (by_fp.count(k.fingerprint)) continue;
    Computer c;
    c.id = k.id;
    c.name = k.name;
    c.mons = k.mons;
    c.fingerprint = k.fingerprint;
    c.where = "offline";
    c.can_wake = !k.mac.empty();
    c.last_seen = k.last_seen;
    c.this_pc = is_this(k.id);
    out.push_back(std::move(c));
    by_fp[k.fingerprint] = out.size() - 1;
  }
  std::stable_sort(out.begin(), out.end(), [](const Computer& a, const Computer& b) {
    // For example, online "beta", offline "Alpha" and this PC come out in that order, whether this
    // PC is online or not.
    if (a.this_pc != b.this_pc) return !a.this_pc;
    if (a.online != b.online) return a.online;
    return AsciiLower(a.name) < AsciiLower(b.name);
  });
  return out;
}

void Remember(persisted& p, const Seen& s, Time now) {
  auto it = p.known.find(s.ID);
  if (it != p.known.end() && it->second.fingerprint != s.Fingerprint) return;
  Known k;
  k.id = s.ID;
  k.name = s.Name;
  k.fingerprint = s.Fingerprint;
  k.addr = s.Addr;
  k.port = s.Port;
  k.mons = s.Mons;
  // The old MAC is read before the entry is replaced; losing it would turn can_wake off in the
  // offline row.
  k.mac = !s.MAC.empty() ? s.MAC : (it != p.known.end() ? it->second.mac : "");
  k.last_seen = now;
  p.known[s.ID] = std::move(k);
}

}  // namespace orvane::app
