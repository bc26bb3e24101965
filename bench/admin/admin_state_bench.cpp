// GET /api/admin/state on a busy host: 16 sessions, 20 waiting guests and 50 invites.
//   BM_AdminState:      building the state and encoding it (what every answer costs)
//   BM_AdminStateRoute: the whole route as the server calls it, with the person check reading
//                       the kernel's socket table for a real loopback connection
// Each prints `pollers_core_pct`: the share of one core the two pollers take at that cost
// (1/1.5 s + 1/2 s = 1.17 answers per second). Run: build/bench/admin/admin_state_bench
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "host/host.h"
#include "host/person.h"
#include "support/temp_dir.h"

namespace orvane::host {
namespace {

constexpr double kAnswersPerSecond = 1.0 / 1.5 + 1.0 / 2.0;

struct Busy {
  testing::TempDir dir;
  Host h;
  std::vector<std::shared_ptr<Join>> joins;
  int srv = -1, cli = -1;
  Request req;

  Busy() {
    h.Cfg = std::shared_ptr<config::Config>(std::move(*config::LoadConfig(dir.path())));
    h.Mons = {proto::Monitor{0, "DP-1", "GPU", 0, 0, 0, 0, 1920, 1080, 100, true},
              proto::Monitor{1, "DP-2", "GPU", 0, 1, 1920, 0, 1920, 1080, 100, false}};
    h.Notify = std::make_shared<NopNotifier>();
    h.Person = NewPersonCheck();
    h.LanIPs = [] { return std::vector<std::string>{"192.168.1.20", "10.0.0.5"}; };
    for (int i = 0; i < 16; ++i) {
      auto s = std::make_shared<Session>();
      s->ID = randHex(4);
      s->DeviceName = "Viewer " + std::to_string(i);
      s->IP = "192.168.1." + std::to_string(30 + i);
      s->Guest = i % 4 == 0;
      s->Started = Now();
      h.registry.add(s);
    }
    for (int i = 0; i < 20; ++i) {
      auto j = std::make_shared<Join>();
      j->ID = randHex(4);
      j->Name = "Guest " + std::to_string(i);
      j->IP = "192.168.1.99";
      j->Created = Now();
      h.registry.addJoin(j);
      joins.push_back(j);
    }
    std::vector<proto::Invite> invites;
    for (int i = 0; i < 50; ++i) {
      proto::Invite inv;
      inv.ID = randHex(4);
      inv.Hash = hashToken(randHex(16));
      inv.Note = "invite " + std::to_string(i);
      inv.Created = Now();
      inv.Expires = inv.Created + std::chrono::hours(24);
      invites.push_back(inv);
    }
    h.Cfg->Invites = invites;
    // A real loopback connection, so that the person check finds its owner in the table.
    srv = socket(AF_INET, SOCK_STREAM, 0);
    cli = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(srv, 1);
    getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
    connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sockaddr_in mine{};
    len = sizeof mine;
    getsockname(cli, reinterpret_cast<sockaddr*>(&mine), &len);
    req.method = "GET";
    req.path = req.target = "/api/admin/state";
    req.peer = "127.0.0.1";
    req.ends = {ntohs(mine.sin_port), "127.0.0.1", ntohs(a.sin_port)};
  }
  ~Busy() {
    close(cli);
    close(srv);
  }
};

double ThreadCPU() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The CPU time of the loop per answer, as the share of one core the pollers take.
void Report(benchmark::State& state, double cpu_seconds) {
  state.counters["cpu_us_per_answer"] =
      benchmark::Counter(cpu_seconds * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["pollers_core_pct"] = benchmark::Counter(kAnswersPerSecond * 100.0 * cpu_seconds,
                                                          benchmark::Counter::kAvgIterations);
}

void BM_AdminState(benchmark::State& state) {
  Busy b;
  size_t bytes = 0;
  double cpu = ThreadCPU();
  for (auto _ : state) {
    std::string text = b.h.adminState().dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  cpu = ThreadCPU() - cpu;
  state.counters["answer_bytes"] = double(bytes);
  Report(state, cpu);
}
BENCHMARK(BM_AdminState)->Unit(benchmark::kMicrosecond);

void BM_AdminStateRoute(benchmark::State& state) {
  Busy b;
  auto handler = b.h.Handler();
  double cpu = ThreadCPU();
  for (auto _ : state) {
    Request r = b.req;
    Response res = handler(r);
    if (res.status != 200) {
      state.SkipWithError(("status " + std::to_string(res.status) + ": " + res.body).c_str());
      break;
    }
    benchmark::DoNotOptimize(res);
  }
  Report(state, ThreadCPU() - cpu);
}
BENCHMARK(BM_AdminStateRoute)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvane::host

BENCHMARK_MAIN();
