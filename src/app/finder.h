// app/finder.h: the viewer's side of LAN discovery.
//
// finder.run owns one UDP socket on a port the system chooses, shared by three tasks: the
// calling thread (sends the "who" query at once and then every 3 seconds), a receiver thread
// that run owns and joins, and the context's cancel callback that closes the socket. The map
// of hosts has its own lock, held only while an entry is stored or the list is built; onNew is
// called after the lock is released, on the receiver thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/ip.h"
#include "base/json.h"

namespace orvane::app {

// One host as the viewer last heard it.
struct Seen {
  std::string ID;
  std::string Name;
  std::string Addr;
  int Port = 0;
  std::string Fingerprint;
  int Mons = 0;
  bool Paused = false;
  std::string Mode;
  std::string MAC;
  std::string Q;
  Time At = ZeroTime();  // when it was received
};

// Whether the stored address is to be kept over the new one: ranks 3 for IPv4 in
// 192.168.0.0/16, 2 for other IPv4 and non-IPv4 addresses, 1 for loopback, 0 for text that is
// not an address; true only when the stored rank is strictly higher.
bool better(std::string_view stored, std::string_view fresh);

class finder {
 public:
  static constexpr std::chrono::seconds kKeep{12};
  // An address heard this recently is not replaced by a worse one (better).
  static constexpr std::chrono::seconds kPreferFor{6};
  static constexpr size_t kMaxDatagram = 2048;
  // Past this many live entries, answers from new IDs are dropped until old ones expire.
  static constexpr size_t kMaxEntries = 1024;

  // The clock gives At its wall time and the expiry its steady time; tests pass their own.
  explicit finder(std::function<void(const Seen&)> onNew = {}, Clock& clock = SystemClock())
      : onNew_(std::move(onNew)), clock_(clock) {}

  // Runs the viewer's discovery until ctx ends; returns silently when no socket can be opened.
  void run(const Context& ctx);
  // The hosts heard during the last 12 seconds (no defined order); older ones are deleted.
  std::vector<Seen> list();

  // What the receiver does with one datagram from `from` (at most kMaxDatagram bytes): accepts
  // answers from private and loopback senders that are one JSON object with an ID and a port,
  // stores them and calls onNew. False when it was dropped.
  bool handle(std::string_view data, const IP& from);

 private:
  struct Entry {
    Seen seen;
    std::chrono::steady_clock::time_point heard;
  };
  void expireLocked(std::chrono::steady_clock::time_point now);

  std::function<void(const Seen&)> onNew_;
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace orvane::app
