// host/session_registry.h: the live sessions, under the host lock.
//
// The registry is the host lock's only holder. It lists sessions, hands out gamepad slots and
// keeps what each session watches; callers get copies (snapshots of shared_ptrs, the names, the
// watched positions) and do their calling out after the lock is released, so nothing here
// ever waits on a socket, a peer connection or an encoder while the lock is held.
//
// Threads: any task (signalling connections, data-channel strands, admin requests, the banner).
// Lock order: the host lock comes before a session's pmu, the configuration lock and a
// stream's lock; none of those is held while calling in here. The only locks taken inside it
// are a session's pmu (for its gamepad slot) and, through DemandCounter, a stream's lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "host/join.h"
#include "host/session.h"

namespace orvane::host {

// Counts demand changes of the shared streams while the host lock is held. An implementation
// only counts (a stream's lock, briefly): starting and stopping encoders waits until the lock
// is released (Media::settle).
class DemandCounter {
 public:
  static constexpr int kSound = -1;  // the position of the sound stream
  virtual ~DemandCounter() = default;
  // delta subscribers more (or fewer) for a monitor position, or kSound.
  virtual void count(int position, int delta) = 0;
};

class SessionRegistry {
 public:
  using Snapshot = std::vector<std::shared_ptr<Session>>;
  // The stream positions whose demand changed (kSound for the sound); settle them afterwards.
  using Touched = std::vector<int>;

  // Lists s. A session that is not a guest keeps its gamepad slot when no other live session
  // holds it, and otherwise gets the lowest free one, so that viewers admitted at the same time
  // never share one.
  void add(const std::shared_ptr<Session>& s) EXCLUDES(mu_);
  // Unlists s (if it is the session listed under its id) and gives back what it watched.
  // Afterwards watch() ignores it.
  Touched remove(const std::shared_ptr<Session>& s, DemandCounter& demand) EXCLUDES(mu_);
  // Replaces the monitor positions s watches and, when audio is given, whether it hears the
  // sound. Nothing for a session that is not listed (not yet, or no more).
  Touched watch(const std::shared_ptr<Session>& s, const std::set<int>& mons,
                std::optional<bool> audio, DemandCounter& demand) EXCLUDES(mu_);
  // The monitor positions s watches, in order.
  std::vector<int> watched(const std::shared_ptr<Session>& s) EXCLUDES(mu_);

  Snapshot snapshot() EXCLUDES(mu_);
  // The device names of the live sessions, in ascending order.
  std::vector<std::string> deviceNames() EXCLUDES(mu_);
  // The lowest gamepad slot 1-4 that no live session other than except holds, 0 when all are.
  int freePad(const std::string& except = "") EXCLUDES(mu_);
  // Whether a live session other than except holds slot 1-4.
  bool padTaken(int slot, const std::string& except = "") EXCLUDES(mu_);

  // ---- Pending guest joins, under the host lock as well ----
  void addJoin(const std::shared_ptr<Join>& j) EXCLUDES(mu_);
  void removeJoin(const std::shared_ptr<Join>& j) EXCLUDES(mu_);
  std::shared_ptr<Join> findJoin(const std::string& id) EXCLUDES(mu_);
  // Every pending join, oldest first.
  std::vector<std::shared_ptr<Join>> joins() EXCLUDES(mu_);

  // A running session's permission change (the admin action `perm`), made under the host lock
  // and the session's: the slot check and the change see the same sessions.
  struct PermChange {
    std::shared_ptr<Session> session;
    int old_pad = 0;
    int pad = 0;
    bool kbm = false;
    std::string perm;  // the permission string afterwards
  };
  // Errors (kind kHTTPError): "no such session", "that pad slot is in use" (also for a slot
  // outside 0-4).
  Result<PermChange> changePerm(const std::string& id, std::optional<bool> kbm,
                                std::optional<int64_t> pad) EXCLUDES(mu_);

 private:
  struct Entry {
    std::shared_ptr<Session> session;
    std::set<int> subs;     // watched positions in Mons
    bool audio_on = false;  // hears the sound
  };
  Entry* find(const std::shared_ptr<Session>& s) REQUIRES(mu_);
  int freePadLocked(const std::string& except) REQUIRES(mu_);
  bool padTakenLocked(int slot, const std::string& except) REQUIRES(mu_);

  Mutex mu_;  // the host lock
  std::map<std::string, Entry> sessions_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Join>> joins_ GUARDED_BY(mu_);
};

}  // namespace orvane::host
