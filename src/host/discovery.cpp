/*
 * Keeps the list of hosts heard on the LAN and runs the socket traffic that fills it. Each
 * received datagram goes through classify, which drops it, marks it as a query to be answered with
 * a fresh announcement, or yields a peer for lanList::store. runDiscovery announces from the
 * calling thread while receive blocks on the same socket in a second one, and closing the socket
 * is what ends that second thread. entries_ and per_sender_ change together under mu_, so a
 * sender's limit is checked without a scan.
 */
#include "host/discovery.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "lan/address.h"
#include "lan/udp.h"

namespace orvane::host {

// The caller holds mu_. The count is unsigned, so each -1 must match an earlier +1 or it would
// wrap; addresses that reach zero are erased.
void lanList::countLocked(const std::string& addr, int delta) {
  auto it = per_sender_.try_emplace(addr, 0).first;
  it->second += delta;
  if (it->second == 0) per_sender_.erase(it);
}

// An entry exactly 15 s old stays. The predicate also lowers the sender's count, while the entry
// still holds its address.
void lanList::expireLocked(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) {
    if (now - kv.second.heard <= kKeep) return false;
    countLocked(kv.second.peer.Addr, -1);
    return true;
  });
}

void lanList::store(proto::LANPeer p) {
  auto now = clock_.Now();
  p.Seen = clock_.Wall();
  std::lock_guard lock(mu_);
  auto it = entries_.find(p.ID);
  // A refresh from the same address leaves the counts alone and skips the limits, so a listed host
  // stays listed even when the list is full.
  if (it != entries_.end() && it->second.peer.Addr == p.Addr) {
    it->second = Entry{std::move(p), now};
    return;
  }
  // With an entry heard at 10 s, a claim from another address is dropped up to and including 17 s
  // and considered after that.
  if (it != entries_.end() && now - it->second.heard <= kQuiet) return;
  // A new ID, or one whose old address has gone quiet. Expired entries normally go at the next
  // listing; a full list or sender makes room first.
  auto sender_full = [&] {
    auto n = per_sender_.find(p.Addr);
    return n != per_sender_.end() && n->second >= kMaxPerSender;
  };
  if (entries_.size() >= kMaxEntries || sender_full()) {
    expireLocked(now);
    // The expiry may have erased the entry that the iterator pointed to.
    it = entries_.find(p.ID);
  }
  // A moving ID replaces its own entry, so only the new sender's limit applies to it; a new ID
  // must pass both limits.
  if (sender_full() || (it == entries_.end() && entries_.size() >= kMaxEntries)) return;
  countLocked(p.Addr, +1);
  if (it != entries_.end()) {
    // The old address must be read before the next line overwrites it.
    countLocked(it->second.peer.Addr, -1);
    it->second = Entry{std::move(p), now};
    return;
  }
  // Copied first, because p is moved into the Entry within the same call.
  std::string id = p.ID;
  entries_.emplace(std::move(id), Entry{std::move(p), now});
}

std::vector<proto::LANPeer> lanList::list() {
  std::vector<proto::LANPeer> out;
  {
    std::lock_guard lock(mu_);
    expireLocked(clock_.Now());
    out.reserve(entries_.size());
    for (const auto& [id, e] : entries_) out.push_back(e.peer);
  }
  // Entries come out of the map in ID order, and the stable sort keeps that order among equal
  // names.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

OrderedJson lanList::JSON() {
  OrderedJson arr = OrderedJson::array();
  for (const auto& p : list()) arr.push_back(proto::ToJson(p));
  return arr;
}

HostDatagram classify(std::string_view data, const IP& from) {
  HostDatagram out;
  if (data.size() > kHostMaxDatagram || !from.IsPrivate()) return out;
  auto peer = proto::DecodeLANPeer(data);
  if (!peer) return out;
  // A query is recognised before the ID is looked at, so one that carries an ID is still answered
  // and not stored.
  if (peer->Q == proto::kQueryWho) {
    out.kind = HostDatagram::kQuery;
    return out;
  }
  if (peer->ID.empty()) return out;
  out.kind = HostDatagram::kAnnouncement;
  out.peer = std::move(*peer);
  // The datagram's source address replaces whatever the message said, and the per-sender limit
  // counts by it.
  out.peer.Addr = from.String();
  return out;
}

proto::LANPeer announcement(config::Config& cfg, const std::string& fingerprint, int mons,
                            const std::string& mac) {
  proto::LANPeer p;
  {
    std::lock_guard lock(cfg);
    p.ID = cfg.HostID;
    p.Name = cfg.Name;
    p.Port = cfg.Port;
    p.Paused = cfg.Paused;
    p.Mode = cfg.Mode;
  }
  p.Fingerprint = fingerprint;
  p.Mons = mons;
  p.MAC = mac;
  return p;
}

namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void receive(lan::UDPSocket& sock, const DiscoveryParts& parts) {
  // One byte more than the limit, so that a longer datagram shows as too long even where the
  // system does not report its real length.
  std::vector<uint8_t> buf(kHostMaxDatagram + 1);
  for (;;) {
    auto d = sock.Receive(buf);
    if (!d) return;  // closed at the end of discovery
    if (d->truncated || d->size > kHostMaxDatagram) continue;
    auto got = classify({reinterpret_cast<const char*>(buf.data()), d->size}, d->from);
    switch (got.kind) {
      case HostDatagram::kQuery: {
        std::string answer = proto::Encode(parts.announcement());
        (void)sock.SendTo(d->from, d->from_port, Bytes(answer));
        break;
      }
      case HostDatagram::kAnnouncement:
        if (parts.list) parts.list->store(std::move(got.peer));
        break;
      case HostDatagram::kDrop:
        break;
    }
  }
}

}  // namespace

void runDiscovery(const Context& ctx, const DiscoveryParts& parts) {
  auto opened = lan::OpenUDP(proto::kDiscoveryPort);
  if (!opened) {
    log::Printf("LAN discovery off: %v", opened.error());
    return;
  }
  // Shared with the cancel callback, which may still be running on the cancelling thread when
  // this function has returned.
  std::shared_ptr<lan::UDPSocket> sock = std::move(*opened);
  auto closer = ctx.OnCancel([sock] { sock->Close(); });
  // The thread borrows the socket and parts by reference, which holds because it is joined before
  // this function returns.
  std::jthread receiver([&] { receive(*sock, parts); });
  for (;;) {
    std::string data = proto::Encode(parts.announcement());
    if (parts.onRound) parts.onRound();
    // The addresses are asked for again in every round, so a network change is picked up by the
    // next one.
    for (const IP& b : parts.broadcasts ? parts.broadcasts() : lan::broadcasts()) {
      (void)sock->SendTo(b, proto::kDiscoveryPort, Bytes(data));
    }
    if (ctx.WaitFor(parts.every)) break;
  }
  // A context that ends by its deadline runs no cancel callbacks.
  sock->Close();
  // Comes after Close, since receive returns only once Receive fails.
  receiver.join();
}

std::vector<std::string> lanIPStrings(const std::vector<IP>& ips) {
  std::vector<std::string> home, other;
  for (const IP& ip : ips) {
    std::string s = ip.String();
    (s.starts_with("192.168.") ? home : other).push_back(std::move(s));
  }
  home.insert(home.end(), other.begin(), other.end());
  return home;
}

std::vector<std::string> lanIPStrings() { return lanIPStrings(config::lanIPs()); }

}  // namespace orvane::host
