// app/computers.h: the computer list the window shows, merged from LAN sightings, the account's
// computers and the hosts remembered in app.json. Pure functions over copies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/finder.h"
#include "app/store.h"
#include "base/json.h"

namespace orvane::app {

// One computer of the signed-in account, as the sign-in service lists it.
struct acctComputer {
  std::string ID;
  std::string Name;
  std::string Fingerprint;
  std::string Mode;
  bool Online = false;
  Time LastBeat = ZeroTime();
};

struct Computer {
  std::string id;
  std::string name;
  bool online = false;
  std::string where;  // "lan", "internet" or "offline"
  bool this_pc = false;
  bool paused = false;
  int mons = 0;
  std::string mode;
  bool can_wake = false;
  bool mine = false;
  std::string warning;
  std::string fingerprint;
  Time last_seen = ZeroTime();
  // Not shown: the account's id of an entry known from the account ("acct:" stripped).
  std::string account_id;
};

inline constexpr std::string_view kAccountPrefix = "acct:";
inline constexpr std::string_view kCertChanged =
    "This computer's certificate changed since the first time. If you did not reinstall it, do "
    "not connect. Remove it below to trust the new one.";

// Every key is written.
OrderedJson EncodeComputer(const Computer& c);

// The list for one state request: LAN sightings first (with the warning where the pinned
// fingerprint differs), account computers merged by fingerprint, then remembered hosts not yet
// listed; sorted stably with this PC last, online first, then by name without regard to case.
std::vector<Computer> BuildComputers(const persisted& store, const std::vector<Seen>& lan,
                                     const std::vector<acctComputer>& account,
                                     std::string_view local_id);

// The remember step of a new sighting, applied to the live settings: the first fingerprint
// stays pinned; otherwise the entry is written anew (the old MAC kept when none was announced).
void Remember(persisted& p, const Seen& s, Time now);

}  // namespace orvane::app
