// What one orvane-account process sustains: heartbeats per second with 10,000 stored hosts,
// and the relay's pass-through time and CPU per relayed session at 100 messages per second.
//
//   bench/account/account_cost [SERVICE_CPUS [CLIENT_CPUS]]     (defaults "2,3" and "4-9")
//
// The service runs as its own process pinned to SERVICE_CPUS (two cores by default); the
// clients run here, pinned to CLIENT_CPUS, so that they do not take the service's cores.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "account/client.h"
#include "account/store.h"
#include "base/crypto.h"
#include "base/format.h"
#include "support/child.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

using namespace orvane;
using namespace orvane::testing;
using namespace std::chrono_literals;
using orvane::testing::acct::WS;

namespace {

// Seeds a store in a temporary directory with one viewer and its hosts, then starts the service on
// that directory and loads it over loopback in two phases, heartbeats first and relayed sessions
// second. Both phases work alike: read the service's CPU time and the clock, run client threads
// for ten seconds, raise a stop flag, join the threads, then divide the differences. The tokens
// and ids gathered while seeding are what the clients later sign in with, so seeding must come
// first.
constexpr int kHosts = 10000;

// Takes the total since the process started, in clock ticks, and turns it into seconds: at 100
// ticks per second, 250 ticks give 2.5. Callers subtract two readings to get the cost of a phase.
double CPUSeconds(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold spaces or parentheses, so fields are counted from the
  // last ')'. f[0] is then field 3 of the file, which puts field 14 at f[11].
  auto close = stat.rfind(')');
  std::vector<std::string> f;
  size_t i = close + 2;
  while (i < stat.size()) {
    size_t sp = stat.find(' ', i);
    f.push_back(stat.substr(i, sp - i));
    if (sp == std::string::npos) break;
    i = sp + 1;
  }
  // utime and stime are fields 14 and 15 of the file, 12 and 13 after the name.
  return double(std::stoll(f[11]) + std::stoll(f[12])) / double(sysconf(_SC_CLK_TCK));
}

// Accepts single CPUs and inclusive ranges, separated by commas: "0,4-6" sets 0, 4, 5 and 6.
void PinTo(const std::string& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t i = 0;
  while (i < cpus.size()) {
    size_t comma = cpus.find(',', i);
    std::string part = cpus.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
    auto dash = part.find('-');
    int a = std::stoi(part.substr(0, dash)),
        b = dash == std::string::npos ? a : std::stoi(part.substr(dash + 1));
    for (int c = a; c <= b; ++c) CPU_SET(c, &set);
    if (comma == std::string::npos) break;
    i = comma + 1;
  }
  // Pid 0 means the calling thread. Threads inherit the mask when they are created, so this has to
  // run before the clients start.
  sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

int main(int argc, char** argv) {
  std::string service_cpus = argc > 1 ? argv[1] : "2,3";
  std::string client_cpus = argc > 2 ? argv[2] : "4-9";
  TempDir dir;
  std::string viewer_token = randHex(32);
  std::vector<std::string> host_tokens, host_ids;
  {
    // The block closes the store before the service is started on the same directory.
    auto store = account::OpenSQLite(dir / "account.db");
    if (!store) {
      std::fprintf(stderr, "store: %s\n", store.error().message().c_str());
      return 1;
    }
    account::Signin s;
    s.id = randHex(16);
    s.secret_hash = hashToken("x");
    s.code_hash = hashToken("code");
    s.email = "bench@example.org";
    s.kind = "viewer";
    s.name = "bench";
    s.key = "k";
    s.created = Now();
    s.state = "pending";
    (*store)->AddSignin(s);
    (*store)->Decide(hashToken("code"), "allowed", Now() - 1h);
    auto viewer = (*store)->Complete(s.id, hashToken(viewer_token), Now());
    for (int i = 0; i < kHosts; ++i) {
      // The store gets only the hash, so the plain token is kept here for the clients. host_tokens
      // and host_ids share one index per host.
      host_tokens.push_back(randHex(32));
      auto h = (*store)->Enroll(viewer->account, Format("pc%d", i), "host-" + randHex(48),
                                hashToken(host_tokens.back()), Now());
      host_ids.push_back(h->id);
    }
  }
  int port = FreePort();
  // taskset replaces itself with the service, so svc.pid() is the service's own pid and its CPU
  // time can be read directly.
  Child svc({"/usr/bin/taskset", "-c", service_cpus, ORVANE_BINARY_DIR "/orvane-account", "-data",
             dir.path(), "-listen", "127.0.0.1:" + std::to_string(port)});
  if (!svc.WaitForOutput("serving", 30s)) {
    std::fprintf(stderr, "service did not start: %s\n", svc.Output().c_str());
    return 1;
  }
  PinTo(client_cpus);

  // Heartbeats: clients on kept-alive connections, each beating hosts in turn.
  {
    constexpr int kClients = 16;
    std::atomic<bool> stop{false};
    std::atomic<long> done{0}, failed{0};
    double cpu0 = CPUSeconds(svc.pid());
    auto t0 = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> clients;
      for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
          auto conn = acct::Conn::Open(port);
          if (!conn) return;
          std::string body = Json{
              {"Name", "pc"},
              {"LAN", {"192.168.1.20"}},
              {"Port", 443},
              {"Fingerprint", std::string(64, 'a')},
              {"Mode", "remote"}}.dump();
          // Client c beats hosts c, c + 16, c + 32 and so on. As 16 divides 10,000, the wrap leads
          // back to c, and each client keeps to its own 625 hosts.
          for (int i = c; !stop; i += kClients) {
            auto a =
                (*conn)->Call("POST", "/api/hosts/beat", body, host_tokens[size_t(i) % kHosts]);
            if (a && a->status == 200) {
              ++done;
            } else {
              ++failed;
            }
          }
        });
      }
      std::this_thread::sleep_for(10s);
      // The threads watch this flag, not the jthread's stop token, so it must be set before the
      // block's end joins them.
      stop = true;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = CPUSeconds(svc.pid()) - cpu0;
    std::printf(
        "beats: %.0f per second (%ld in %.1f s, %ld failed), service CPU %.2f cores, %d hosts "
        "stored\n",
        double(done) / secs, long(done), secs, long(failed), cpu / secs, kHosts);
  }

  // Relay: sessions of a viewer and a host, the viewer sending 100 messages per second.
  {
    constexpr int kSessions = 20;
    constexpr auto kRun = 10s;
    struct Session {
      std::unique_ptr<acct::WS> link, viewer, host;
    };
    std::vector<Session> sessions(kSessions);
    for (int i = 0; i < kSessions; ++i) {
      auto& s = sessions[size_t(i)];
      s.link = std::move(*acct::WS::Dial(port, "/api/hosts/link", host_tokens[size_t(i)]));
      // The dial is repeated until it succeeds, with the host's link already open. Only then is
      // the link read for the call, whose id the host needs to dial its answer.
      for (;;) {
        auto v = acct::WS::Dial(port, "/api/connect?host=" + host_ids[size_t(i)], viewer_token);
        if (v) {
          s.viewer = std::move(*v);
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
      Json call = Json::parse(*s.link->Read());
      s.host = std::move(*acct::WS::Dial(
          port, "/api/hosts/answer?id=" + call["id"].get<std::string>(), host_tokens[size_t(i)]));
    }
    std::mutex mu;
    std::vector<double> latencies;
    std::atomic<bool> stop{false};
    double cpu0 = CPUSeconds(svc.pid());
    auto t0 = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> threads;
      // One direction per session: a test socket is driven by one thread at a time.
      for (auto& s : sessions) {
        WS* from = s.viewer.get();
        WS* to = s.host.get();
        threads.emplace_back([&stop, from] {
          auto next = std::chrono::steady_clock::now();
          std::string pad(200, 'x');
          while (!stop) {
            // Steps along a fixed schedule, so the time spent sending does not stretch the 10 ms
            // interval.
            next += 10ms;
            std::this_thread::sleep_until(next);
            auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
            if (!from->Send(Json{{"t", "candidate"}, {"sent", ns}, {"pad", pad}}.dump())) break;
          }
        });
        threads.emplace_back([&stop, &mu, &latencies, to] {
          std::vector<double> mine;
          while (!stop) {
            // The time limit lets the thread look at stop again when no more messages come.
            auto m = to->Read(2s);
            if (!m) continue;
            // Both ends run in this process and share the steady clock, so the stamps can be
            // subtracted. The time is taken before parsing, which keeps the receiver's decoding
            // out of it; nanoseconds over 1e3 give microseconds.
            auto now = std::chrono::steady_clock::now().time_since_epoch().count();
            mine.push_back(double(now - Json::parse(*m)["sent"].get<int64_t>()) / 1e3);
          }
          // Each reader collects on its own and merges once at the end, so the lock is not taken
          // during the run.
          std::lock_guard lock(mu);
          latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
      }
      std::this_thread::sleep_for(kRun);
      stop = true;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = CPUSeconds(svc.pid()) - cpu0;
    std::sort(latencies.begin(), latencies.end());
    // Needs the sorted list. With 20,000 samples, p99 is index 0.99 * 19,999, cut to 19,799.
    auto pct = [&](double p) {
      return latencies.empty() ? 0 : latencies[size_t(p * double(latencies.size() - 1))];
    };
    std::printf(
        "relay: %d sessions, 100 messages/s (viewer to host) each: pass-through p50 %.0f us, p99 "
        "%.0f us "
        "(%zu messages); service CPU %.2f%% of a core per session\n",
        kSessions, pct(0.5), pct(0.99), latencies.size(), 100.0 * cpu / secs / kSessions);
  }
  svc.Signal(SIGTERM);
  svc.Wait(10s);
  return 0;
}
