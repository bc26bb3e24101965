/*
 * Streams a generated test picture or a test tone from FFmpeg as RTP over loopback. Start binds
 * the socket, spawns the process and begins two threads: one turns datagrams into packets for the
 * sink, the other waits for the exit, stops the first and completes the future. The source keeps
 * its runs in a list under mu_; later starts clear finished ones, and destruction kills and joins
 * the rest.
 */
#include "capture/test_source.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "base/format.h"

extern char** environ;

namespace orvane::capture {

// State of one FFmpeg process. Both threads use it through a raw pointer, so runs_ must hold it
// until waiter is joined; waiter itself joins reader.
struct TestSource::Run {
  pid_t pid = -1;
  int sock = -1;
  int wake = -1;  // eventfd that ends the reader
  std::mutex mu;
  bool reaped = false;  // guarded by mu; until then pid cannot be reused, so kill is safe
  std::promise<void> done_promise;
  std::shared_future<void> done = done_promise.get_future().share();
  std::atomic<bool> finished{false};
  std::jthread reader, waiter;

  ~Run() {
    if (sock >= 0) ::close(sock);
    if (wake >= 0) ::close(wake);
  }
  void Kill() {
    std::lock_guard lock(mu);
    if (!reaped && pid > 0) ::kill(pid, SIGKILL);
  }
};

namespace {

// A UDP socket bound to a free loopback port, with room for key-frame bursts.
Result<std::pair<int, int>> Listen() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("udp socket: %s", std::strerror(errno));
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return Errorf("udp listen: %s", std::strerror(errno));
  }
  return std::make_pair(fd, int(ntohs(addr.sin_port)));
}

void Read(TestSource::Run* run, const proto::PacketSink& sink) {
  std::vector<uint8_t> buf(1600);
  // Polling both descriptors without a timeout lets Wait end the loop even when no packet comes;
  // wake is checked first, so datagrams still queued then are dropped.
  pollfd fds[2] = {{run->sock, POLLIN, 0}, {run->wake, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    ssize_t n = ::recv(run->sock, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    auto pkt = proto::RtpPacket::Parse(std::vector<uint8_t>(buf.begin(), buf.begin() + n));
    if (pkt) sink(std::move(*pkt));
  }
}

// The waiting thread: the process's end ends the reader, then the instance is done.
void Wait(TestSource::Run* run) {
  siginfo_t info{};
  // WNOWAIT leaves the exited process unreaped, so its pid stays reserved and a concurrent Kill
  // cannot hit another process.
  while (::waitid(P_PID, id_t(run->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  uint64_t one = 1;
  (void)!::write(run->wake, &one, sizeof one);
  // Joined before the promise is set, so the sink is not called after done is ready.
  run->reader.join();
  {
    std::lock_guard lock(run->mu);
    ::waitpid(run->pid, nullptr, 0);
    run->reaped = true;
  }
  run->done_promise.set_value();
  // Set last: Reap(false) joins only runs marked here, so that join hardly waits.
  run->finished = true;
}

}  // namespace

TestSource::TestSource(TestSourceOptions opts) : opts_(std::move(opts)) {}

TestSource::~TestSource() { Reap(true); }

// Unlinks runs under mu_ but kills and joins after releasing it, because the join can last until a
// sink call returns.
void TestSource::Reap(bool all) {
  std::vector<std::shared_ptr<Run>> gone;
  {
    std::lock_guard lock(mu_);
    std::erase_if(runs_, [&](const std::shared_ptr<Run>& r) {
      if (!all && !r->finished) return false;
      gone.push_back(r);
      return true;
    });
  }
  for (auto& r : gone) {
    r->Kill();
    r->waiter.join();
  }
}

std::vector<std::string> TestSource::VideoArgs(int port) const {
  // A bitrate of 4000 gives a 4000k rate and cap with a 2000k buffer, half a second of video; at
  // 30 fps the key-frame interval is 120 frames, four seconds. dump_extra repeats the stream
  // headers so a decoder can join midway, and 1200-byte packets fit Read's 1600-byte buffer.
  int k = opts_.bitrate_kbps;
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-nostdin",
          "-re",
          "-f",
          "lavfi",
          "-i",
          Format("testsrc2=size=%dx%d:rate=%d", opts_.width, opts_.height, opts_.fps),
          "-c:v",
          "libx264",
          "-preset",
          "ultrafast",
          "-tune",
          "zerolatency",
          "-b:v",
          Format("%dk", k),
          "-maxrate",
          Format("%dk", k),
          "-bufsize",
          Format("%dk", k / 2),
          "-pix_fmt",
          "yuv420p",
          "-profile:v",
          "baseline",
          "-bf",
          "0",
          "-g",
          std::to_string(4 * opts_.fps),
          "-bsf:v",
          "dump_extra",
          "-flush_packets",
          "1",
          "-f",
          "rtp",
          "-pkt_size",
          "1200",
          "-payload_type",
          "96",
          Format("rtp://127.0.0.1:%d", port)};
}

// Ten-millisecond frames at 48000 Hz hold 480 samples, about 160 bytes at 128k.
std::vector<std::string> TestSource::AudioArgs(int port) const {
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-nostdin",
          "-re",
          "-f",
          "lavfi",
          "-i",
          "sine=frequency=440:sample_rate=48000",
          "-ac",
          "2",
          "-c:a",
          "libopus",
          "-b:a",
          "128k",
          "-application",
          "lowdelay",
          "-frame_duration",
          "10",
          "-flush_packets",
          "1",
          "-f",
          "rtp",
          "-payload_type",
          "111",
          Format("rtp://127.0.0.1:%d", port)};
}

Result<Instance> TestSource::StartVideo(const proto::Monitor&, proto::PacketSink sink) {
  return Start(&TestSource::VideoArgs, std::move(sink));
}

Result<Instance> TestSource::StartAudio(proto::PacketSink sink) {
  return Start(&TestSource::AudioArgs, std::move(sink));
}

Result<Instance> TestSource::Start(std::vector<std::string> (TestSource::*make)(int) const,
                                   proto::PacketSink sink) {
  Reap(false);
  auto [sock, port] = ORV_TRY_WRAP(Listen(), "start ffmpeg");
  auto run = std::make_shared<Run>();
  run->sock = sock;
  run->wake = ::eventfd(0, EFD_CLOEXEC);
  // From here on an early return drops run, whose destructor closes both descriptors.
  if (run->wake < 0) return Errorf("start ffmpeg: eventfd: %s", std::strerror(errno));

  std::vector<std::string> argv = (this->*make)(port);
  argv.insert(argv.begin(), opts_.ffmpeg);
  // The pointers refer into argv's strings, so argv must stay unchanged until the spawn.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  int rc = ::posix_spawnp(&run->pid, opts_.ffmpeg.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself and not through errno.
  if (rc != 0) return Errorf("start ffmpeg: %s", std::strerror(rc));

  Run* r = run.get();
  // reader is assigned before waiter starts, since Wait joins it.
  run->reader = std::jthread([r, sink = std::move(sink)] { Read(r, sink); });
  run->waiter = std::jthread([r] { Wait(r); });
  {
    std::lock_guard lock(mu_);
    runs_.push_back(run);
  }
  // A weak reference makes stopping a run that was already reaped do nothing.
  std::weak_ptr<Run> weak = run;
  return Instance{[weak] {
                    if (auto live = weak.lock()) live->Kill();
                  },
                  run->done};
}

}  // namespace orvane::capture
