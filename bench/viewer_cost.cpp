// Host CPU and memory per Chromium viewer of one shared stream.
//
// Usage: viewer_cost [viewers=1,4,8] [seconds=15] [kbps=8000]   (or bench/viewer_cost.sh)
// One monitor stream (FFmpeg test picture under moving noise, 1280x720 at 30 fps, so that the
// encoder spends the given bitrate) and the sound run all along. For each viewer count, that many
// peer connections are answered by pages of headless Chromium, ten to a browser
// (bench/viewers.mjs); once all decode, the host process's CPU time, resident memory and threads
// are measured over the window and compared with no viewers, and what each viewer received and
// decoded in the window is printed beside them (the lowest and the highest per viewer), with the
// datagrams the kernel dropped for full socket buffers, so that a figure taken while viewers fall
// behind shows as such. The encoders are child processes and not counted. The CPU and the context
// switches are also split by thread name, to show where webrtcbin spends them.
#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "capture/test_source.h"
#include "host/stream.h"
#include "rtc/engine.h"
#include "support/child.h"
#include "support/temp_dir.h"

using namespace orvane;
using namespace std::chrono_literals;

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long StatusField(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

// CPU seconds and context switches (voluntary and not) per thread name (digits dropped, so
// "nicesrc3" and "nicesrc7" add up).
struct ThreadUse {
  double cpu = 0;
  long switches = 0;
};

long SwitchesOf(const std::filesystem::path& task) {
  std::ifstream in(task / "status");
  std::string line;
  long n = 0;
  while (std::getline(in, line)) {
    if (line.find("ctxt_switches:") != std::string::npos)
      n += std::stol(line.substr(line.find(':') + 1));
  }
  return n;
}

std::map<std::string, ThreadUse> ThreadCpu() {
  std::map<std::string, ThreadUse> out;
  long tick = sysconf(_SC_CLK_TCK);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name;
    for (char c : text.substr(open + 1, close - open - 1))
      if (!isdigit(static_cast<unsigned char>(c))) name += c;
    std::istringstream rest(text.substr(close + 2));
    std::string f;
    std::vector<std::string> fields;
    while (rest >> f) fields.push_back(f);
    if (fields.size() < 13) continue;
    out[name].cpu += double(std::stol(fields[11]) + std::stol(fields[12])) / double(tick);
    out[name].switches += SwitchesOf(e.path());
  }
  return out;
}

std::vector<int> ParseList(const std::string& s) {
  std::vector<int> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stoi(item));
  return out;
}

// Waits for a viewer's answer file; a viewer that failed says so on its output, and the script
// ends then, so neither waits out the limit nor shows as an answer that does not parse.
Result<> WaitForAnswer(testing::Child& viewers, const std::string& answer,
                       std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(answer)) {
    if (viewers.Output().find("FAILED") != std::string::npos) return Fail("a viewer failed");
    if (viewers.Wait(0ms) >= 0) return Fail("the viewers' script ended");
    if (std::chrono::steady_clock::now() > until) return Errorf("no answer in %s", answer);
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

int Failed(testing::Child& viewers, const Error& e) {
  std::fprintf(stderr, "%s\nviewers:\n%s", e.message().c_str(), viewers.Output().c_str());
  return 1;
}

// What every viewer received during the window, from the script's once-a-second STATS lines:
// the lowest and highest per-viewer averages, so that one viewer falling behind shows.
struct Received {
  int seconds = 0;
  double min_kbps = 0, max_kbps = 0, min_fps = 0, max_fps = 0;
};

Received ReceivedIn(const std::string& out, int n) {
  std::vector<double> kbps(size_t(n), 0), fps(size_t(n), 0);
  Received r;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    auto k = line.find("kbps="), f = line.find(" fps=");
    if (line.rfind("STATS ", 0) != 0 || k == std::string::npos || f == std::string::npos) continue;
    auto a = ParseList(line.substr(k + 5, f - k - 5)), b = ParseList(line.substr(f + 5));
    if (a.size() != size_t(n) || b.size() != size_t(n)) continue;
    for (int i = 0; i < n; ++i) kbps[size_t(i)] += a[size_t(i)], fps[size_t(i)] += b[size_t(i)];
    ++r.seconds;
  }
  if (r.seconds == 0) return r;
  auto [kmin, kmax] = std::minmax_element(kbps.begin(), kbps.end());
  auto [fmin, fmax] = std::minmax_element(fps.begin(), fps.end());
  r.min_kbps = *kmin / r.seconds, r.max_kbps = *kmax / r.seconds;
  r.min_fps = *fmin / r.seconds, r.max_fps = *fmax / r.seconds;
  return r;
}

// The UDP counters of the bench's network namespace (/proc/net/snmp): datagrams the kernel
// dropped because a socket's receive or send buffer was full. Run in a namespace of its own
// (bench/viewer_cost.sh, bench/viewer_cost_compare), they count the bench's sockets only.
struct UdpErrors {
  long rcvbuf = 0, sndbuf = 0;
};

UdpErrors ReadUdpErrors() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values, line;
  while (std::getline(in, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names), v(values);
  std::string key, val;
  UdpErrors out;
  while (n >> key && v >> val) {
    if (key == "RcvbufErrors") out.rcvbuf = std::stol(val);
    if (key == "SndbufErrors") out.sndbuf = std::stol(val);
  }
  return out;
}

// Counts what the monitor stream sends, as one more sink of its track: what every viewer should
// receive, so that a viewer short of it shows next to it.
class SourceCount final : public rtc::TrackSink {
 public:
  void Write(const proto::RtpPacket& pkt) override {
    bytes_.fetch_add(long(pkt.data.size()), std::memory_order_relaxed);
    frames_.fetch_add(pkt.marker ? 1 : 0, std::memory_order_relaxed);
  }
  std::pair<long, long> BytesAndFrames() const { return {bytes_.load(), frames_.load()}; }

 private:
  std::atomic<long> bytes_{0}, frames_{0};
};

struct Window {
  double cpu_percent;
  long rss_kb, anon_kb, threads, heap_kb;
  std::map<std::string, ThreadUse> by_thread;
  UdpErrors udp;  // during the window
};

Window Measure(std::chrono::seconds len) {
  std::fprintf(stderr, "measuring\n");  // a mark for attaching a profiler to the window
  auto t0 = std::chrono::steady_clock::now();
  double c0 = CpuSeconds();
  auto th0 = ThreadCpu();
  UdpErrors u0 = ReadUdpErrors();
  std::this_thread::sleep_for(len);
  double c1 = CpuSeconds();
  auto th1 = ThreadCpu();
  UdpErrors u1 = ReadUdpErrors();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Window w{100 * (c1 - c0) / wall,
           StatusField("VmRSS"),
           StatusField("RssAnon"),
           StatusField("Threads"),
           long((mallinfo2().uordblks + mallinfo2().hblkhd) / 1024),
           {},
           {u1.rcvbuf - u0.rcvbuf, u1.sndbuf - u0.sndbuf}};
  for (auto& [name, v] : th1) {
    w.by_thread[name] = {100 * (v.cpu - th0[name].cpu) / wall,
                         long(double(v.switches - th0[name].switches) / wall)};
  }
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  process::LimitAllocatorArenas();  // as the host does
  std::vector<int> counts = ParseList(argc > 1 ? argv[1] : "1,4,8");
  auto seconds = std::chrono::seconds(argc > 2 ? std::stoi(argv[2]) : 15);
  int kbps = argc > 3 ? std::stoi(argv[3]) : 8000;
  std::string script = std::string(ORVANE_SOURCE_DIR) + "/bench/viewers.mjs";

  capture::TestSource source({1280, 720, 30, kbps, "ffmpeg", true});
  rtc::Capability h264{"video/H264",
                       90000,
                       0,
                       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e032",
                       {}};
  auto engine = rtc::Engine::Create({h264, false, {47300, 47399}});
  if (!engine) return std::fprintf(stderr, "%s\n", engine.error().message().c_str()), 1;
  auto video = *host::newStream(
      "mon-0", [&](proto::PacketSink s) { return source.StartVideo({}, std::move(s)); },
      (*engine)->video());
  auto audio = *host::newStream(
      "audio", [&](proto::PacketSink s) { return source.StartAudio(std::move(s)); },
      rtc::OpusCapability());
  auto stream_count = std::make_shared<SourceCount>();
  video->track()->Attach(stream_count);
  video->Sub(+1);
  audio->Sub(+1);
  std::this_thread::sleep_for(3s);
  Window base = Measure(seconds);
  std::printf(
      "no viewers: host %.1f%% of a core, %ld kB resident (%ld kB anonymous), %ld threads\n",
      base.cpu_percent, base.rss_kb, base.anon_kb, base.threads);
  Window prev = base;
  int prev_n = 0;

  for (int n : counts) {
    testing::TempDir dir;
    std::vector<std::shared_ptr<rtc::PeerConnection>> pcs;
    for (int i = 0; i < n; ++i) {
      auto pc = *(*engine)->NewPeerConnection();
      pc->AddTrack(video->track());
      pc->AddTrack(audio->track());
      pc->CreateDataChannel("ctl", {true, {}});
      pc->CreateDataChannel("input", {true, {}});
      pc->CreateDataChannel("mouse", {false, 0});
      pc->CreateDataChannel("pad", {false, 0});
      pc->OnFeedback([video](int, rtc::Feedback) { video->KeyFrame(); });
      auto offer = pc->CreateOffer(3s);
      if (!offer) return std::fprintf(stderr, "%s\n", offer.error().message().c_str()), 1;
      testing::WriteFile(dir / ("offer-" + std::to_string(i) + ".sdp"), *offer);
      pcs.push_back(pc);
    }
    testing::Child viewers({"/usr/bin/node", script, dir.path(), std::to_string(n)});
    for (int i = 0; i < n; ++i) {
      std::string answer = dir / ("answer-" + std::to_string(i) + ".sdp");
      if (auto r = WaitForAnswer(viewers, answer, 60s); !r) return Failed(viewers, r.error());
      if (auto r = pcs[i]->SetAnswer(testing::ReadFile(answer)); !r) {
        return Failed(viewers, Error(Format("answer %d: %v", i, r.error())));
      }
    }
    if (!viewers.WaitForOutput("READY", 120000ms)) {
      return Failed(viewers, Error(viewers.Output().find("FAILED") != std::string::npos
                                       ? "a viewer failed"
                                       : "viewers not decoding after 120 s"));
    }
    std::this_thread::sleep_for(3s);
    size_t from = viewers.Output().size();
    auto [bytes0, frames0] = stream_count->BytesAndFrames();
    auto t0 = std::chrono::steady_clock::now();
    Window w = Measure(seconds);
    auto [bytes1, frames1] = stream_count->BytesAndFrames();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Received got = ReceivedIn(viewers.Output().substr(from), n);
    testing::WriteFile(dir / "stop", "");
    viewers.Wait(30000ms);
    std::string stats = Format("viewers received %.0f-%.0f kbit/s, decoded %.1f-%.1f fps",
                               got.min_kbps, got.max_kbps, got.min_fps, got.max_fps);
    if (got.seconds == 0) stats = "no viewer figures in the window";
    stats += Format(" (the stream: %.0f kbit/s, %.1f fps)",
                    double(bytes1 - bytes0) * 8 / 1000 / wall, double(frames1 - frames0) / wall);
    stats += Format("; UDP datagrams dropped for full buffers: %d receiving, %d sending",
                    w.udp.rcvbuf, w.udp.sndbuf);
    rtc::SendCounts sent;
    for (auto& pc : pcs) {
      auto c = pc->sendCounts();
      sent.lists += c.lists, sent.rtp_in_lists += c.rtp_in_lists, sent.rtp_alone += c.rtp_alone;
      sent.short_path += c.short_path, sent.dropped += c.dropped;
      sent.history_sized = sent.history_sized || c.history_sized;
    }
    if (sent.rtp_in_lists + sent.rtp_alone > 0) {
      stats += Format(
          "; sent %.0f%% of RTP in lists (%.1f a list), short path %d of %d senders, %s frames "
          "dropped",
          100.0 * double(sent.rtp_in_lists) / double(sent.rtp_in_lists + sent.rtp_alone),
          sent.lists ? double(sent.rtp_in_lists) / double(sent.lists) : 0.0, sent.short_path, 2 * n,
          std::to_string(sent.dropped));
    }
    double per_cpu = (w.cpu_percent - base.cpu_percent) / n;
    double per_rss = double(w.rss_kb - base.rss_kb) / 1024.0 / n;
    // The first viewer also loads the plugins' libraries and initialises SCTP, DTLS and SRTP;
    // the step from the previous count shows what one more viewer costs.
    // A count repeated (16,16,...) or smaller than the one before steps from no viewers.
    if (n <= prev_n) prev = base, prev_n = 0;
    double step_rss = double(w.rss_kb - prev.rss_kb) / 1024.0 / (n - prev_n);
    double step_anon = double(w.anon_kb - prev.anon_kb) / 1024.0 / (n - prev_n);
    double step_cpu = (w.cpu_percent - prev.cpu_percent) / (n - prev_n);
    double step_heap = double(w.heap_kb - prev.heap_kb) / 1024.0 / (n - prev_n);
    std::printf(
        "%d viewers: host %.1f%% of a core (%.2f%% per viewer), %ld kB resident "
        "(%.2f MB per viewer), %ld threads (%.1f per viewer); each viewer beyond %d: "
        "%.2f%% of a core, %.2f MB resident, %.2f MB anonymous (%.2f MB allocated); %s\n",
        n, w.cpu_percent, per_cpu, w.rss_kb, per_rss, w.threads,
        double(w.threads - base.threads) / n, prev_n, step_cpu, step_rss, step_anon, step_heap,
        stats.c_str());
    prev = w;
    prev_n = n;
    std::printf("  by thread (%% of a core, context switches a second):");
    std::vector<std::tuple<double, std::string, long>> top;
    for (auto& [name, v] : w.by_thread) {
      top.push_back({v.cpu - base.by_thread[name].cpu, name, v.switches});
    }
    std::sort(top.rbegin(), top.rend());
    for (size_t i = 0; i < top.size() && i < 10; ++i) {
      std::printf(" %s %.1f %ld/s;", std::get<1>(top[i]).c_str(), std::get<0>(top[i]),
                  std::get<2>(top[i]));
    }
    std::printf("\n");
    for (auto& pc : pcs) pc->Close();
    pcs.clear();
    std::this_thread::sleep_for(2s);
    // What the viewers leave behind: repeating a count (say 16,16,16) shows whether memory
    // comes back or grows from one group of viewers to the next.
    long left_rss = StatusField("VmRSS"), left_anon = StatusField("RssAnon");
    long left_heap = long((mallinfo2().uordblks + mallinfo2().hblkhd) / 1024);
    std::printf(
        "  after the %d viewers left: %ld kB resident (%+.2f MB from no viewers), %ld kB "
        "anonymous (%+.2f MB), %ld threads, %ld kB allocated (%+.2f MB)\n",
        n, left_rss, double(left_rss - base.rss_kb) / 1024.0, left_anon,
        double(left_anon - base.anon_kb) / 1024.0, StatusField("Threads"), left_heap,
        double(left_heap - base.heap_kb) / 1024.0);
  }
  video->Sub(-1);
  audio->Sub(-1);
  video->track()->Detach(stream_count.get());
  return 0;
}
