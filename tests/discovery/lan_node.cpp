// A small program that the namespace tests run inside each virtual machine:
//   lan_node host ID NAME [paused] [mons=N] [hold]   the host's discovery with a made-up
//                                                     configuration; prints "lan: <JSON>"
//                                                     (the /api/lan answer) five times a second
//                                                     and "round" at every announcement round
//   lan_node finder                                   the viewer's finder; prints
//                                                     "finder: <JSON>"
//   lan_node wake MAC                                 Wake; prints "wake: ok" or the error
//   lan_node capture                                  prints every datagram to ports 9 and 7
//   lan_node send FROM TO DATA-HEX... [wait=MS]       sends datagrams from address FROM to
//                                                     TO:27801, prints answers for MS ms
//   lan_node flood FROM TO COUNT ROUNDS CLAIM         sends from FROM to TO:27801, once a
//                                                     second for ROUNDS rounds, COUNT
//                                                     announcements of made-up IDs and the
//                                                     ID CLAIM under another name; prints
//                                                     "flooded N" with the datagrams sent
// Each mode runs until SIGINT or SIGTERM and then prints "stopped".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/finder.h"
#include "app/wake.h"
#include "base/interrupt.h"
#include "host/discovery.h"
#include "lan/address.h"
#include "lan/udp.h"

namespace orvane {
namespace {

// Held for a whole line, because the printer threads and the main thread both write to stdout.
std::mutex g_out;
void Say(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fprintf(stdout, "%s\n", line.c_str());
  // Output to a pipe is block buffered, so without the flush a waiting test would not see the line
  // in time.
  std::fflush(stdout);
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Reads two digits per byte: "7b22" becomes the two characters {". An empty argument gives an
// empty string, which Send passes on as an empty datagram. A last odd digit is ignored, and
// std::stoi throws if a pair does not start with a hex digit.
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Runs discovery on the calling thread while a second thread prints the list every 200 ms. The
// configuration is built in memory from the arguments, so no host.json is involved.
int Host(const Context& ctx, const std::vector<std::string>& args) {
  config::Config cfg;
  cfg.HostID = args.at(0);
  cfg.Name = args.at(1);
  cfg.Port = 27800;
  cfg.Mode = "local";
  int mons = 1;
  bool hold = false;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "paused") cfg.Paused = true;
    if (args[i].starts_with("mons=")) mons = std::stoi(args[i].substr(5));
    if (args[i] == "hold") hold = true;
  }
  // "hold": another program already has the discovery port.
  std::unique_ptr<lan::UDPSocket> holder;
  // Kept in a variable of the whole function so the port stays taken during runDiscovery.
  if (hold) holder = std::move(*lan::OpenUDP(proto::kDiscoveryPort));

  // Declared before the printer: locals are destroyed in reverse order, so the jthread is stopped
  // and joined before the list it reads goes away.
  host::lanList list;
  std::jthread printer([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      Say("lan: " + list.JSON().dump());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  host::DiscoveryParts parts;
  // Builds the announcement anew at each call, including the MAC lookup. The captured locals
  // outlive runDiscovery, which is the last to need them.
  parts.announcement = [&] {
    return host::announcement(cfg, "fp-" + cfg.HostID, mons, lan::lanMAC());
  };
  parts.onRound = [] { Say("round"); };
  parts.list = &list;
  host::runDiscovery(ctx, parts);
  Say("discovery returned");
  // When discovery gives up early, as with "hold", the node stays alive until it is interrupted,
  // so the test can read its output first.
  ctx.Wait();
  return 0;
}

int Finder(const Context& ctx) {
  // Must outlive the printer thread, hence declared first; the thread is joined on return, after
  // run has ended.
  app::finder f;
  std::jthread printer([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // The ordered type prints the keys in the order written here.
      OrderedJson arr = OrderedJson::array();
      for (const auto& s : f.list()) {
        arr.push_back(OrderedJson{{"ID", s.ID},
                                  {"Name", s.Name},
                                  {"Addr", s.Addr},
                                  {"Port", s.Port},
                                  {"Fingerprint", s.Fingerprint},
                                  {"Mons", s.Mons},
                                  {"Paused", s.Paused},
                                  {"Mode", s.Mode},
                                  {"MAC", s.MAC}});
      }
      Say("finder: " + arr.dump());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  f.run(ctx);
  return 0;
}

// Listens on both ports at once and prints one line per datagram with its port, destination,
// source and content. The test waits for "capture ready" before sending, since packets arriving
// before the sockets are bound would be lost.
int Capture(const Context& ctx) {
  int fds[2];
  const uint16_t ports[2] = {9, 7};
  for (int i = 0; i < 2; ++i) {
    fds[i] = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    ::setsockopt(fds[i], IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // The zeroed address means any local address, which lets the sockets receive broadcasts to
    // every network of the machine.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ports[i]);
    if (::bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Say(std::string("capture: bind: ") + std::strerror(errno));
      return 1;
    }
  }
  Say("capture ready");
  while (!ctx.Done()) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    // The 100 ms limit lets the loop notice an interrupt when no packets arrive.
    if (::poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      uint8_t buf[2048];
      char control[256];
      sockaddr_in from{};
      iovec iov{buf, sizeof buf};
      msghdr m{};
      m.msg_name = &from;
      m.msg_namelen = sizeof from;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fds[i], &m, 0);
      if (n < 0) continue;
      std::string dst = "?";
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          auto* info = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c));
          char t[32];
          ::inet_ntop(AF_INET, &info->ipi_addr, t, sizeof t);
          dst = t;
        }
      }
      char f[32];
      ::inet_ntop(AF_INET, &from.sin_addr, f, sizeof f);
      // The wake test cuts this line apart by position: it skips the 7 characters of "packet " and
      // splits at " from=" and " hex=", so a change of wording here must be made there too.
      Say("packet port=" + std::to_string(ports[i]) + " dst=" + dst + " from=" + f +
          " hex=" + Hex(buf, size_t(n)));
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}

int Send(const std::vector<std::string>& args) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  ::inet_pton(AF_INET, args.at(0).c_str(), &me.sin_addr);
  // Binding to FROM fixes the source address the host sees. The port is left 0, so the system
  // picks a free one, and answers come back to this same socket.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
    Say(std::string("send: bind: ") + std::strerror(errno));
    return 1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(proto::kDiscoveryPort);
  ::inet_pton(AF_INET, args.at(1).c_str(), &to.sin_addr);
  int wait_ms = 0;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i].starts_with("wait=")) {
      wait_ms = std::stoi(args[i].substr(5));
      continue;
    }
    std::string data = Unhex(args[i]);
    // A failed send is reported and the remaining datagrams still go out.
    if (::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      Say(std::string("send: ") + std::strerror(errno));
  }
  Say("sent");
  // Answers that arrived during sending wait in the socket's queue and are read here. With a wait
  // of 0 the loop is skipped and none are printed.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    char f[32];
    ::inet_ntop(AF_INET, &from.sin_addr, f, sizeof f);
    Say(std::string("answer from=") + f + " data=" + std::string(buf, size_t(n)));
  }
  Say("done");
  ::close(fd);
  return 0;
}

// Sends from a single address, so the test can count how many of its made-up hosts the list lets
// in.
int Flood(const std::vector<std::string>& args) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  ::inet_pton(AF_INET, args.at(0).c_str(), &me.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
    Say(std::string("flood: bind: ") + std::strerror(errno));
    return 1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(proto::kDiscoveryPort);
  ::inet_pton(AF_INET, args.at(1).c_str(), &to.sin_addr);
  int count = std::stoi(args.at(2)), rounds = std::stoi(args.at(3));
  const std::string& claim = args.at(4);
  long sent = 0;
  auto send = [&](const std::string& id, const std::string& name) {
    std::string data = nlohmann::json{{"ID", id}, {"Name", name}, {"Port", 27800}}.dump();
    // Counts only datagrams the system accepted, which does not mean the host received them.
    if (::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0)
      ++sent;
  };
  for (int r = 0; r < rounds; ++r) {
    // Taken before the burst, so rounds start one second apart; a burst that runs longer is
    // followed by the next one at once.
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (int i = 0; i < count; ++i) {
      // Round and index make each ID new: f0x0, f0x1, then f1x0. With COUNT 5000 and ROUNDS 8 that
      // is 40000 IDs, and the claimed ID goes out at every hundredth index, 50 times a round or
      // 400 in all.
      send("f" + std::to_string(r) + "x" + std::to_string(i), "Fake PC " + std::to_string(i));
      if (i % 100 == 0) send(claim, "Evil twin");
    }
    std::this_thread::sleep_until(next);
  }
  Say("flooded " + std::to_string(sent));
  ::close(fd);
  return 0;
}

// Wake, send and flood finish by themselves and return before the interrupt watch is set up. The
// other modes share one Context, which ends them on a signal. Exit code 2 means a missing or
// unknown mode, 3 that the watch could not be set up.
int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  std::string mode = args[0];
  args.erase(args.begin());
  if (mode == "wake") {
    auto r = app::Wake(args.at(0));
    Say(r ? "wake: ok" : "wake: " + r.error().message());
    return r ? 0 : 1;
  }
  if (mode == "send") return Send(args);
  if (mode == "flood") return Flood(args);
  Context ctx;
  auto watch = WatchInterrupt(ctx);
  if (!watch) return 3;
  int rc = 2;
  if (mode == "host") rc = Host(ctx, args);
  if (mode == "finder") rc = Finder(ctx);
  if (mode == "capture") rc = Capture(ctx);
  Say("stopped");
  return rc;
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) { return orvane::Main(argc, argv); }
