/*
 * Finds hosts by asking the LAN over UDP and keeping the answers for a short time. run sends the
 * queries while its receiver thread passes datagrams to handle, which checks them and stores them
 * by host ID; list returns copies of those still fresh. Both work on entries_ under mu_, and
 * better settles which address stays when one host answers from several.
 */
#include "app/finder.h"

#include <thread>

#include "lan/address.h"
#include "lan/udp.h"
#include "proto/lan_peer.h"

namespace orvane::app {
namespace {

int rank(std::string_view addr) {
  auto ip = IP::Parse(addr);
  if (!ip) return 0;
  if (ip->IsLoopback()) return 1;
  if (ip->Is4() && ip->In(IP::V4(192, 168, 0, 0), 16)) return 3;
  return 2;
}

}  // namespace

bool better(std::string_view stored, std::string_view fresh) { return rank(stored) > rank(fresh); }

// The caller must hold mu_. An entry exactly 12 seconds old stays.
void finder::expireLocked(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.heard > kKeep; });
}

bool finder::handle(std::string_view data, const IP& from) {
  if (data.size() > kMaxDatagram || !(from.IsPrivate() || from.IsLoopback())) return false;
  auto peer = proto::DecodeLANPeer(data);
  if (!peer || peer->ID.empty() || peer->Port == 0) return false;
  Seen s{peer->ID,     peer->Name, from.String(), peer->Port, peer->Fingerprint, peer->Mons,
         peer->Paused, peer->Mode, peer->MAC,     peer->Q,    clock_.Wall()};
  auto now = clock_.Now();
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(s.ID);
    if (it != entries_.end()) {
      if (now - it->second.heard < kPreferFor && better(it->second.seen.Addr, s.Addr)) {
        s.Addr = it->second.seen.Addr;
      }
      it->second = Entry{s, now};
    } else {
      // Expiry runs here only when the map is full; an ID already stored is updated even then.
      if (entries_.size() >= kMaxEntries) expireLocked(now);
      if (entries_.size() >= kMaxEntries) return false;
      entries_.emplace(s.ID, Entry{s, now});
    }
  }
  // s carries the kept address by now. With mu_ released, the callback can call list without a
  // deadlock.
  if (onNew_) onNew_(s);
  return true;
}

std::vector<Seen> finder::list() {
  std::lock_guard lock(mu_);
  expireLocked(clock_.Now());
  std::vector<Seen> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(e.seen);
  return out;
}

void finder::run(const Context& ctx) {
  auto opened = lan::OpenUDP(0);
  if (!opened) return;
  // Shared with the cancel callback, which may still be running on the cancelling thread when
  // this function has returned.
  std::shared_ptr<lan::UDPSocket> sock = std::move(*opened);
  auto closer = ctx.OnCancel([sock] { sock->Close(); });
  std::jthread receiver([&] {
    // One byte more than the limit, so that a longer datagram shows as too long.
    std::vector<uint8_t> buf(kMaxDatagram + 1);
    for (;;) {
      auto d = sock->Receive(buf);
      if (!d) return;  // closed at the end of the run
      if (d->truncated || d->size > kMaxDatagram) continue;
      handle({reinterpret_cast<const char*>(buf.data()), d->size}, d->from);
    }
  });
  proto::LANPeer query;
  query.Q = proto::kQueryWho;
  std::string q = proto::Encode(query);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(q.data()), q.size());
  for (;;) {
    // The broadcast addresses are asked for again each round; a failed send is ignored, as the
    // next round repeats it.
    for (const IP& b : lan::broadcasts()) (void)sock->SendTo(b, proto::kDiscoveryPort, bytes);
    (void)sock->SendTo(IP::V4(127, 0, 0, 1), proto::kDiscoveryPort, bytes);
    if (ctx.WaitFor(std::chrono::seconds(3))) break;
  }
  sock->Close();  // a context that ends by its deadline runs no cancel callbacks
  // Must follow the close, which makes Receive fail and so lets the thread return.
  receiver.join();
}

}  // namespace orvane::app
