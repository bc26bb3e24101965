/*
 * Tracks live sessions and pending joins in two maps under one lock, along with the stream demand
 * and gamepad slots tied to the sessions. A session goes through add, then watch as often as its
 * choice changes, then remove; watch counts differences against the stored entry, so that remove
 * can give back what is still counted. The slot searches ending in Locked need the host lock held
 * and take each listed session's pmu in turn, so no pmu may be held when calling them.
 */
#include "host/session_registry.h"

#include <algorithm>

#include "host/http.h"
#include "pad/slots.h"

namespace orvane::host {

// Compares the pointer as well as the ID, so a session whose ID now belongs to another object
// counts as gone.
SessionRegistry::Entry* SessionRegistry::find(const std::shared_ptr<Session>& s) {
  auto it = sessions_.find(s->ID);
  if (it == sessions_.end() || it->second.session != s) return nullptr;
  return &it->second;
}

void SessionRegistry::add(const std::shared_ptr<Session>& s, bool pads) {
  MutexLock lock(mu_);
  sessions_[s->ID] = Entry{s, {}, false};
  // The gamepad slot is taken here, where the session becomes live under the host lock, so
  // two viewers admitted during the same gathering wait never share one.
  if (!s->Guest && !s->ViewOnly && pads) {
    // s is already in the map, so the slot searches lock its pmu too; holding it across them would
    // deadlock. The host lock, held throughout, keeps another add or changePerm from taking the
    // slot in between.
    int pad = 0;
    {
      MutexLock plock(s->pmu);
      pad = s->Pad;
    }
    // With slots 1 and 2 held by others, a session asking for 2 gets 3; with all four held it gets
    // 0, no gamepad.
    if (pad <= 0 || padTakenLocked(pad, s->ID)) pad = freePadLocked(s->ID);
    MutexLock plock(s->pmu);
    s->Pad = pad;
  }
}

SessionRegistry::Touched SessionRegistry::remove(const std::shared_ptr<Session>& s,
                                                 DemandCounter& demand) {
  Touched touched;
  MutexLock lock(mu_);
  Entry* e = find(s);
  if (!e) return touched;
  for (int p : e->subs) {
    demand.count(p, -1);
    touched.push_back(p);
  }
  if (e->audio_on) {
    demand.count(DemandCounter::kSound, -1);
    touched.push_back(DemandCounter::kSound);
  }
  sessions_.erase(s->ID);
  return touched;
}

SessionRegistry::Touched SessionRegistry::watch(const std::shared_ptr<Session>& s,
                                                const std::set<int>& mons,
                                                std::optional<bool> audio, DemandCounter& demand) {
  Touched touched;
  MutexLock lock(mu_);
  Entry* e = find(s);
  if (!e) return touched;  // ended meanwhile: its demand was already given back
  // Going from {0, 1} to {1, 2} counts -1 for 0 and +1 for 2 and leaves 1 alone, so touched is {0,
  // 2}.
  for (int p : e->subs) {
    if (!mons.count(p)) {
      demand.count(p, -1);
      touched.push_back(p);
    }
  }
  for (int p : mons) {
    if (!e->subs.count(p)) {
      demand.count(p, +1);
      touched.push_back(p);
    }
  }
  e->subs = mons;
  if (audio && *audio != e->audio_on) {
    e->audio_on = *audio;
    demand.count(DemandCounter::kSound, *audio ? +1 : -1);
    touched.push_back(DemandCounter::kSound);
  }
  return touched;
}

std::vector<int> SessionRegistry::watched(const std::shared_ptr<Session>& s) {
  MutexLock lock(mu_);
  Entry* e = find(s);
  if (!e) return {};
  return std::vector<int>(e->subs.begin(), e->subs.end());
}

SessionRegistry::Snapshot SessionRegistry::snapshot() {
  Snapshot out;
  MutexLock lock(mu_);
  for (const auto& [id, e] : sessions_) out.push_back(e.session);
  return out;
}

std::vector<std::string> SessionRegistry::deviceNames() {
  std::vector<std::string> out;
  {
    MutexLock lock(mu_);
    for (const auto& [id, e] : sessions_) out.push_back(e.session->DeviceName);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
// A template because Entry is private to SessionRegistry and cannot be named here. Each pmu is
// held just long enough to copy one Pad.
template <class Sessions>
std::vector<pad::PadHolder> padHolders(const Sessions& sessions) {
  std::vector<pad::PadHolder> held;
  for (const auto& [id, e] : sessions) {
    MutexLock lock(e.session->pmu);
    held.push_back({id, e.session->Pad});
  }
  return held;
}
}  // namespace

int SessionRegistry::freePadLocked(const std::string& except) {
  return pad::freePadLocked(padHolders(sessions_), except);
}

bool SessionRegistry::padTakenLocked(int slot, const std::string& except) {
  return pad::padTaken(padHolders(sessions_), slot, except);
}

// The answer can be out of date once the lock is released, so add and changePerm check again under
// their own hold of it.
int SessionRegistry::freePad(const std::string& except) {
  MutexLock lock(mu_);
  return freePadLocked(except);
}

bool SessionRegistry::padTaken(int slot, const std::string& except) {
  MutexLock lock(mu_);
  return padTakenLocked(slot, except);
}

void SessionRegistry::addJoin(const std::shared_ptr<Join>& j) {
  MutexLock lock(mu_);
  joins_[j->ID] = j;
}

void SessionRegistry::removeJoin(const std::shared_ptr<Join>& j) {
  MutexLock lock(mu_);
  auto it = joins_.find(j->ID);
  // Another join listed since under the same ID stays.
  if (it != joins_.end() && it->second == j) joins_.erase(it);
}

std::shared_ptr<Join> SessionRegistry::findJoin(const std::string& id) {
  MutexLock lock(mu_);
  auto it = joins_.find(id);
  return it == joins_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Join>> SessionRegistry::joins() {
  std::vector<std::shared_ptr<Join>> out;
  {
    MutexLock lock(mu_);
    for (const auto& [id, j] : joins_) out.push_back(j);
  }
  // joins_ runs in ID order, and the stable sort keeps that order among joins with equal Created.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a->Created < b->Created; });
  return out;
}

Result<SessionRegistry::PermChange> SessionRegistry::changePerm(const std::string& id,
                                                                std::optional<bool> kbm,
                                                                std::optional<int64_t> pad) {
  MutexLock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Fail("no such session", kHTTPError);
  // Checked in 64 bits before the cast to int, and before pmu is taken, since padTakenLocked locks
  // this session's pmu as well. Slot 0 gives the gamepad up and needs no search. A refusal leaves
  // kbm unchanged too.
  if (pad && (*pad < 0 || *pad > 4 || (*pad > 0 && padTakenLocked(int(*pad), id))))
    return Fail("that pad slot is in use", kHTTPError);
  PermChange c;
  c.session = it->second.session;
  MutexLock plock(c.session->pmu);
  c.old_pad = c.session->Pad;
  if (kbm) c.session->KBM = *kbm;
  if (pad) c.session->Pad = int(*pad);
  c.pad = c.session->Pad;
  c.kbm = c.session->KBM;
  // Built under the same hold of pmu as the change, so perm, pad and kbm describe one state.
  c.perm = c.session->permString();
  return c;
}

}  // namespace orvane::host
