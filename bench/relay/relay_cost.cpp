// Measures, on the networks of the relayed-viewer test (tests/e2e/relay_lab.h):
//   - the time from a viewer's call to its first decoded frame through the relay (the test
//     carries the signalling from /api/connect on, the page in a network without a route to
//     the host takes relay candidates only), next to the same for a viewer beside the host (in
//     its network namespace, dialling its /ws on the loopback address with the local engine's
//     candidates), median of a few connections each, one after another;
//   - the host's idle cost of the account link: CPU, threads and resident memory of a host that
//     is signed in (link up, the 30 s cycle running) next to one that is not, over the same time.
// Run it in a network namespace of its own, as root:
//   tests/support/private-net build/bench/relay/relay_cost [--connections N] [--idle-seconds S]
// Prints a table, then one JSON line.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "e2e/relay_lab.h"

namespace orvane::testing::relay {
namespace {

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

struct Idle {
  double cpu_percent = 0;  // of one core
  int threads = 0;
  long rss_kb = 0;
};

// CPU ticks (user + system) of pid.
long Ticks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

Idle MeasureIdle(Lab& lab, bool signed_in, int seconds) {
  if (auto e = lab.StartHost(signed_in); !e.empty()) {
    std::cerr << "host: " << e << "\n";
    std::exit(1);
  }
  pid_t pid = lab.host->pid();
  std::this_thread::sleep_for(5s);  // past the start-up's own work
  long before = Ticks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Idle out;
  out.cpu_percent = 100.0 * double(Ticks(pid) - before) / double(sysconf(_SC_CLK_TCK)) / seconds;
  out.threads = int(ProcStatus(pid, "Threads"));
  out.rss_kb = ProcStatus(pid, "VmRSS");
  return out;
}

int Run(int connections, int idle_seconds) {
  Lab lab;
  if (auto e = lab.Start(); !e.empty()) {
    std::cerr << "lab: " << e << "\n";
    return 1;
  }
  std::vector<double> relayed, direct;
  {
    Page page(lab.dir, lab.net, lab.viewer_ns);
    if (!page.Start() || !page.Command({{"goto", "data:text/html,<title>relay</title>"}})) {
      std::cerr << "page: " << page.Output() << "\n";
      return 1;
    }
    for (int i = 0; i < connections; ++i) {
      (void)page.Eval("orv.videos = {}; orv.streams = {}; orv.channels = {}; true");
      auto started = std::chrono::steady_clock::now();
      auto call = lab.Call(page);
      if (!call || !page.Eval(R"(orv.send('ctl', {t: 'sub', mons: [0]}))") ||
          !page.FirstFrame("mon-0")) {
        std::cerr << "relayed call: " << (call ? "no frame" : call.error().message()) << "\n"
                  << lab.HostLog() << "\n";
        return 1;
      }
      relayed.push_back(Since(started));
      (*call)->Close();
      (void)page.Eval("orv.pc.close(); true");
    }
  }
  {
    Page page(lab.dir, lab.net, lab.host_ns);
    std::string url = Format("https://127.0.0.1:%d/", lab.host_port);
    if (!page.Start() || !page.Command({{"goto", url}}) ||
        !page.Eval(Format("orv.useKey(%q, %q)", lab.device.Private(), lab.device.Public()))) {
      std::cerr << "LAN page: " << page.Output() << "\n";
      return 1;
    }
    for (int i = 0; i < connections; ++i) {
      (void)page.Eval("orv.videos = {}; orv.streams = {}; orv.channels = {}; orv.msgs = []; true");
      auto started = std::chrono::steady_clock::now();
      auto up = page.Eval("orv.connect('Phone')", 90s);
      if (!up || !page.Eval(R"(orv.send('ctl', {t: 'sub', mons: [0]}))") ||
          !page.FirstFrame("mon-0")) {
        std::cerr << "LAN call: " << (up ? "no frame" : up.error().message()) << "\n"
                  << lab.HostLog() << "\n";
        return 1;
      }
      direct.push_back(Since(started));
      (void)page.Eval("orv.ws.close(); orv.pc.close(); true");
    }
  }

  Idle linked = MeasureIdle(lab, true, idle_seconds);
  Idle alone = MeasureIdle(lab, false, idle_seconds);

  std::printf("connect to first decoded frame (median of %d, ms): relay %.0f, LAN %.0f\n",
              connections, Median(relayed), Median(direct));
  std::printf("  relay runs:");
  for (double v : relayed) std::printf(" %.0f", v);
  std::printf("\n  LAN runs:  ");
  for (double v : direct) std::printf(" %.0f", v);
  std::printf("\nidle host over %d s:        CPU %%   threads   RSS kB\n", idle_seconds);
  std::printf("  signed in, link up       %6.3f   %7d   %6ld\n", linked.cpu_percent, linked.threads,
              linked.rss_kb);
  std::printf("  signed out               %6.3f   %7d   %6ld\n", alone.cpu_percent, alone.threads,
              alone.rss_kb);
  Json out = {
      {"relay_first_frame_ms", Median(relayed)},
      {"lan_first_frame_ms", Median(direct)},
      {"relay_runs_ms", relayed},
      {"lan_runs_ms", direct},
      {"idle_seconds", idle_seconds},
      {"linked",
       {{"cpu_percent", linked.cpu_percent},
        {"threads", linked.threads},
        {"rss_kb", linked.rss_kb}}},
      {"signed_out",
       {{"cpu_percent", alone.cpu_percent}, {"threads", alone.threads}, {"rss_kb", alone.rss_kb}}}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace
}  // namespace orvane::testing::relay

int main(int argc, char** argv) {
  int connections = 5, idle = 65;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--connections") connections = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--idle-seconds") idle = std::atoi(argv[i + 1]);
  }
  return orvane::testing::relay::Run(connections, idle);
}
