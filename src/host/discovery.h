// host/discovery.h: the host's side of LAN discovery.
//
// runDiscovery owns one UDP socket on port 27801 shared by three tasks: the calling thread
// (the announcement round at once and then every 3 seconds), a receiver thread that it owns and
// joins (answers "who" queries, stores other hosts' announcements in the lanList), and the
// context's cancel callback that closes the socket. The lanList has its own lock, held only
// while an entry is stored or the list is built; nothing is called out under it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/ip.h"
#include "base/json.h"
#include "config/config.h"
#include "proto/lan_peer.h"

namespace orvane::host {

// The hosts heard on the network, by host ID.
class lanList {
 public:
  static constexpr std::chrono::seconds kKeep{15};
  // A flood of made-up IDs from one machine must not grow the list without bound: past this
  // many live entries new IDs are dropped until old ones expire.
  static constexpr size_t kMaxEntries = 1024;
  // One machine runs one host, or a few: a sender address holds at most this many live IDs, so
  // that one sender's made-up IDs cannot fill the list and keep real hosts off it.
  static constexpr size_t kMaxPerSender = 8;
  // An ID's address changes only once its old address has been quiet this long (more than two
  // announcement rounds), so that no other machine can take a live host's entry for itself.
  static constexpr std::chrono::seconds kQuiet{7};

  // The clock gives Seen its wall time and the expiry its steady time, so that a change of the
  // wall clock does not keep or drop entries. Tests pass their own.
  explicit lanList(Clock& clock = SystemClock()) : clock_(clock) {}

  // Stores p (Addr already set) under its ID with Seen = now, replacing the earlier one; drops
  // it when it would move a live ID to another address or give its sender too many IDs.
  void store(proto::LANPeer p);
  // The hosts heard during the last 15 seconds, sorted by Name (byte order); older ones are
  // deleted.
  std::vector<proto::LANPeer> list();
  // The answer of GET /api/lan: list() as a JSON array.
  OrderedJson JSON();

 private:
  struct Entry {
    proto::LANPeer peer;
    std::chrono::steady_clock::time_point heard;
  };
  void expireLocked(std::chrono::steady_clock::time_point now);
  void countLocked(const std::string& addr, int delta);

  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, size_t> per_sender_;  // entries by Addr
};

// What the receiver does with one datagram from `from`.
struct HostDatagram {
  enum Kind { kDrop, kQuery, kAnnouncement } kind = kDrop;
  proto::LANPeer peer;  // kAnnouncement: with Addr set to the sender
};
// The receiver's rules: datagrams longer than kHostMaxDatagram, from a sender that is not
// private (loopback included), that are not one JSON object or carry bad values are dropped;
// Q "who" is a query; otherwise a non-empty ID is an announcement.
inline constexpr size_t kHostMaxDatagram = 1024;
HostDatagram classify(std::string_view data, const IP& from);

// The host's announcement, with the configuration read under its lock.
proto::LANPeer announcement(config::Config& cfg, const std::string& fingerprint, int mons,
                            const std::string& mac);

struct DiscoveryParts {
  std::function<proto::LANPeer()> announcement;  // built for every round and every answer
  std::function<void()> onRound;                 // rewrites host-info.json; may be empty
  lanList* list = nullptr;
  std::function<std::vector<IP>()> broadcasts;  // empty: the machine's directed broadcasts
  std::chrono::milliseconds every{3000};
};

// Runs until ctx ends. When port 27801 cannot be opened logs "LAN discovery off: %v" and
// returns at once: then nothing is announced, answered or rewritten.
void runDiscovery(const Context& ctx, const DiscoveryParts& parts);

// The host's private IPv4 addresses as text: those in 192.168.0.0/16 first, then the others,
// each group in the order given.
std::vector<std::string> lanIPStrings(const std::vector<IP>& ips);
// The same for config::lanIPs().
std::vector<std::string> lanIPStrings();

}  // namespace orvane::host
