// Measures, on an Xvfb display whose content changes every frame (drawn by a separate process):
//  - the CPU time of this process, which runs only the capture module's reading and waiting
//    threads (the host's side of a capture), against the CPU time of the FFmpeg process it runs
//    (x11grab + libx264), at 1280x720 and 1920x1080, 30 and 60 fps;
//  - the time from StartVideo to the first RTP packet (median of several starts).
// Usage: capture_cpu [seconds per case, default 10]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "capture/encoders.h"
#include "capture/ffmpeg_source.h"
#include "support/process_usage.h"
#include "support/xvfb.h"

using namespace std::chrono_literals;
using orvane::capture::FFmpegSource;

namespace {

double SelfCPU() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process, in seconds.
double ProcessCPU(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A process that keeps changing the screen: moving bars and a few random blocks per frame.
pid_t StartPainter(const std::string& display, int w, int h) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) _exit(1);
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  std::mt19937 rng(1);
  for (int frame = 0;; ++frame) {
    for (int i = 0; i < 40; ++i) {
      XSetForeground(d, gc, rng() & 0xffffff);
      XFillRectangle(d, root, gc, int(rng() % unsigned(w)), int(rng() % unsigned(h)), 120, 60);
    }
    XSetForeground(d, gc, 0xffffff);
    XFillRectangle(d, root, gc, (frame * 8) % w, 0, 16, unsigned(h));
    XSync(d, False);
    usleep(16000);
  }
}

struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t packets = 0, bytes = 0;
  orvane::proto::PacketSink Sink() {
    return [this](orvane::proto::RtpPacket&& p) {
      std::lock_guard lock(mu);
      ++packets;
      bytes += p.data.size();
      cv.notify_all();
    };
  }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::printf("encoder for h264 here: %s\n", orvane::capture::Encoder("h264").c_str());
  std::printf("%-10s %4s %9s %9s %10s %11s %8s\n", "size", "fps", "pkts/s", "Mbit/s", "host CPU",
              "ffmpeg CPU", "ratio");
  struct Case {
    int w, h, fps;
  } cases[] = {{1280, 720, 30}, {1280, 720, 60}, {1920, 1080, 30}, {1920, 1080, 60}};
  std::vector<double> first_packet_ms;
  for (const auto& c : cases) {
    orvane::testing::Xvfb x(std::to_string(c.w) + "x" + std::to_string(c.h) + "x24");
    if (!x.ok()) {
      std::fprintf(stderr, "Xvfb did not start\n");
      return 1;
    }
    pid_t painter = StartPainter(x.display(), c.w, c.h);
    FFmpegSource src;
    src.FPS = c.fps;
    src.BitrateK = 20000;
    src.Codec = "h264";
    src.Display = x.display();
    orvane::proto::Monitor mon;
    mon.W = c.w;
    mon.H = c.h;

    // Time to the first packet, a few starts.
    for (int i = 0; i < 3; ++i) {
      Counter first;
      auto t0 = std::chrono::steady_clock::now();
      auto inst = src.StartVideo(mon, first.Sink());
      if (!inst) return 1;
      std::unique_lock lock(first.mu);
      first.cv.wait_for(lock, 30s, [&] { return first.packets > 0; });
      first_packet_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      lock.unlock();
      inst->stop();
      inst->done.wait();
    }

    Counter count;
    auto inst = src.StartVideo(mon, count.Sink());
    if (!inst) return 1;
    std::this_thread::sleep_for(3s);  // past start-up
    auto children = orvane::testing::ChildrenNamed("ffmpeg");
    pid_t ff = children.empty() ? 0 : children.back();
    uint64_t p0, b0;
    {
      std::lock_guard lock(count.mu);
      p0 = count.packets;
      b0 = count.bytes;
    }
    double self0 = SelfCPU(), ff0 = ProcessCPU(ff);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double self = SelfCPU() - self0, ffcpu = ProcessCPU(ff) - ff0;
    uint64_t p1, b1;
    {
      std::lock_guard lock(count.mu);
      p1 = count.packets;
      b1 = count.bytes;
    }
    inst->stop();
    inst->done.wait();
    kill(painter, SIGKILL);
    waitpid(painter, nullptr, 0);
    std::printf("%4dx%-5d %4d %9.0f %9.2f %9.2f%% %10.1f%% %7.2f%%\n", c.w, c.h, c.fps,
                double(p1 - p0) / wall, double(b1 - b0) * 8 / wall / 1e6, 100 * self / wall,
                100 * ffcpu / wall, ffcpu > 0 ? 100 * self / ffcpu : 0.0);
  }
  std::sort(first_packet_ms.begin(), first_packet_ms.end());
  std::printf(
      "StartVideo to first RTP packet: median %.0f ms, min %.0f ms, max %.0f ms (%zu starts)\n",
      first_packet_ms[first_packet_ms.size() / 2], first_packet_ms.front(), first_packet_ms.back(),
      first_packet_ms.size());
  return 0;
}
