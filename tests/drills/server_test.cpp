// Sockets that hold the server up: viewers that connect and never authenticate, clients that
// send their request header a byte at a time, and a flood of stalled connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <atomic>

#include "raw_tls.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/process_usage.h"
#include "test_host.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Eventually;
using testing::ProcessUsage;
using testing::Usage;

// A TLS client that dribbles a request header one byte every 200 ms and never finishes it;
// reports how long the server let it go on.
class SlowSender {
 public:
  explicit SlowSender(int port) {
    thread_ = std::jthread([this, port](std::stop_token stop) { run(port, stop); });
  }
  // Waits for the server to close the connection; false when it is still open at the limit.
  bool WaitClosed(std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    while (!closed_ && Clock::now() < until) std::this_thread::sleep_for(50ms);
    return closed_;
  }
  std::chrono::milliseconds lasted() const { return lasted_; }
  bool connected() const { return connected_; }

 private:
  void run(int port, std::stop_token stop) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SSL* ssl = nullptr;
    auto start = Clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) == 1) {
        connected_ = true;
        start = Clock::now();
        timeval tv{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string header = "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        for (size_t i = 0; !stop.stop_requested(); ++i) {
          char c = i < header.size() ? header[i] : 'a';
          if (SSL_write(ssl, &c, 1) <= 0) break;
          char buf[64];
          int n = SSL_read(ssl, buf, sizeof buf);  // waits up to 200 ms for the close
          if (n <= 0 && SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ &&
              !(SSL_get_error(ssl, n) == SSL_ERROR_SYSCALL && errno == EAGAIN))
            break;
          if (n > 0) break;  // an answer to an unfinished header: also the end
        }
      }
    }
    lasted_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    closed_ = true;
    if (ssl) SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
  }

  std::atomic<bool> connected_{false}, closed_{false};
  std::chrono::milliseconds lasted_{0};
  std::jthread thread_;
};

TEST(Server, IdleAdmissionsAndSlowHeadersDoNotStopOthersAndTheHeaderLimitEndsTheSlowOnes) {
  testing::TestHost t;
  int port = t.Start();

  // 50 viewers that got their greeting and then say nothing.
  std::vector<std::unique_ptr<testing::Viewer>> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<testing::Viewer>(port));
    ASSERT_EQ(idle.back()->hello.value("t", ""), "hello") << i;
  }
  std::vector<std::unique_ptr<SlowSender>> slow;
  for (int i = 0; i < 5; ++i) slow.push_back(std::make_unique<SlowSender>(port));

  // Meanwhile others are served: plain requests, and a viewer that goes on to pairing.
  for (int i = 0; i < 5; ++i) {
    auto info = testing::Fetch(port, "/api/info");
    ASSERT_THAT(info, IsOk());
    EXPECT_EQ(info->status, 200);
  }
  {
    testing::Viewer v(port);
    v.Auth("Laptop");
    EXPECT_EQ(v.Next()["t"], "pair");
    v.ws->Close();
  }

  for (auto& s : slow) {
    ASSERT_TRUE(s->WaitClosed(60s)) << "a slow header sender was never cut off";
    EXPECT_TRUE(s->connected());
    // Cut by the header limit, not at once: it dribbled for most of the 10 seconds.
    EXPECT_GE(s->lasted(), 8s) << s->lasted().count() << " ms";
  }
  // The idle viewers are still inside their admission window, and the server still serves.
  auto info = testing::Fetch(port, "/api/info");
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->status, 200);
  testing::Viewer late(port);
  EXPECT_EQ(late.hello.value("t", ""), "hello");
  for (auto& v : idle) v->ws->Close();
}

// A TCP connection from source to source:port that says nothing; not waited for.
int StalledSocket(const std::string& source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  a.sin_port = htons(uint16_t(port));
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// 2,000 stalled connections from 50 addresses outside the admitted networks, and 40 requests
// from one LAN address whose bodies never finish. Meanwhile a viewer on this PC and a request
// from another LAN address are served; the server holds no thread per stalled socket and a
// bounded number of descriptors; the stalled bodies are cut by the request limit; afterwards
// threads and descriptors are back where they were.
TEST(Server, AFloodOfStalledConnectionsNeverStarvesALegitimateViewer) {
  constexpr int kFlood = 2000, kRefusedAddresses = 50, kBodies = 40;
  // The flood's own sockets live in this process too: make room for them.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 4096 && lim.rlim_max >= 4096) {
    lim.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  ASSERT_GE(lim.rlim_cur, 4096u) << "the drill needs 4096 descriptors";
  for (int i = 1; i <= kRefusedAddresses; ++i) {
    ASSERT_TRUE(testing::AddLoopbackAddress("203.0.113." + std::to_string(i)));
  }
  const std::string kStaller = "192.168.77.20", kLAN = "192.168.77.30";
  ASSERT_TRUE(testing::AddLoopbackAddress(kStaller));
  ASSERT_TRUE(testing::AddLoopbackAddress(kLAN));

  testing::TestHost t;
  int port = t.Start();
  {
    testing::Viewer warm(port);  // the first session's one-time allocations
    ASSERT_EQ(warm.hello.value("t", ""), "hello");
    ASSERT_TRUE(testing::Fetch(port, "/api/info").has_value());
  }

  // Samples what the process holds while the flood goes on, less the test's own sockets.
  std::atomic<long> own_fds{0};
  std::atomic<bool> sampling{true};
  Usage before = ProcessUsage(), peak = before;
  std::mutex peak_mu;
  std::jthread sampler([&] {
    while (sampling) {
      Usage h = ProcessUsage();
      h.fds -= own_fds;
      {
        std::lock_guard lock(peak_mu);
        peak.threads = std::max(peak.threads, h.threads);
        peak.fds = std::max(peak.fds, h.fds);
        peak.rss_kb = std::max(peak.rss_kb, h.rss_kb);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  before.threads += 1;  // the sampler

  auto flood_start = Clock::now();
  std::vector<std::unique_ptr<testing::RawTLS>> bodies;
  int bodies_open = 0;
  for (int i = 0; i < kBodies; ++i) {
    bodies.push_back(std::make_unique<testing::RawTLS>(kStaller, port, true));
    ++own_fds;
    if (!bodies.back()->ok()) continue;
    ++bodies_open;
    ASSERT_TRUE(bodies.back()->Send(
        "POST /api/info HTTP/1.1\r\nHost: x\r\nContent-Length: 500000\r\n\r\n{\"partial\":"));
  }
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    int fd = StalledSocket("203.0.113." + std::to_string(1 + i % kRefusedAddresses), port);
    ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
    flood.push_back(fd);
    ++own_fds;
  }

  // The legitimate ones, during the flood.
  auto t0 = Clock::now();
  auto info = testing::Fetch(port, "/api/info");
  auto fetch_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->status, 200);
  testing::FetchOptions lan;
  lan.host = kLAN;
  auto lan_info = testing::Fetch(port, "/api/info", lan);
  ASSERT_THAT(lan_info, IsOk());
  EXPECT_EQ(lan_info->status, 200);
  t0 = Clock::now();
  {
    testing::Viewer v(port);
    ASSERT_EQ(v.hello.value("t", ""), "hello");
    v.Auth("Laptop");
    EXPECT_EQ(v.Next()["t"], "pair");
  }
  auto viewer_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);

  // The stalled bodies are cut by the 20-second limit on a whole request, not at once.
  auto cut_by = flood_start + 45s;
  int cut = 0;
  for (auto& b : bodies) {
    if (!b->ok()) continue;
    std::string got;
    auto left =
        std::max(std::chrono::milliseconds(0),
                 std::chrono::duration_cast<std::chrono::milliseconds>(cut_by - Clock::now()));
    cut += b->ReadToClose(got, left);
    EXPECT_EQ(got, "");
  }
  EXPECT_EQ(cut, bodies_open) << "stalled bodies that were never cut off";
  auto bodies_lasted = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - flood_start);
  EXPECT_GE(bodies_lasted, 15s);
  Usage during;
  {
    std::lock_guard lock(peak_mu);
    during = peak;
  }

  for (int fd : flood) ::close(fd);
  bodies.clear();
  own_fds = 0;
  sampling = false;
  sampler.join();
  before.threads -= 1;
  Usage after;
  bool settled = Eventually(
      [&] {
        after = ProcessUsage();
        return after.threads <= before.threads && after.fds <= before.fds;
      },
      30s, 50ms);
  std::printf("flood of %d stalled connections and %d stalled bodies (%d admitted, %d cut):\n",
              kFlood, kBodies, bodies_open, cut);
  std::printf("  before: %d threads, %d descriptors, %ld kB resident\n", before.threads, before.fds,
              before.rss_kb);
  std::printf("  during (peak, less the test's own sockets): %d threads, %d descriptors, %ld kB\n",
              during.threads, during.fds, during.rss_kb);
  std::printf("  after: %d threads, %d descriptors, %ld kB\n", after.threads, after.fds,
              after.rss_kb);
  std::printf("  served during it: /api/info in %lld ms, viewer hello to pair in %lld ms\n",
              (long long)fetch_ms.count(), (long long)viewer_ms.count());

  EXPECT_EQ(bodies_open, 32);  // the per-address cap
  // No thread per socket: the I/O pool, the viewer's handler and a few besides.
  EXPECT_LE(during.threads, before.threads + 1 + 16);
  // Descriptors: at most the refused share (64) and the stalled bodies (32), plus a few.
  EXPECT_LE(during.fds, before.fds + 64 + 32 + 16);
  EXPECT_TRUE(settled) << "threads " << after.threads << " (before " << before.threads
                       << "), descriptors " << after.fds << " (before " << before.fds << ")";
  EXPECT_LE(after.rss_kb, before.rss_kb + 64 * 1024);
}

}  // namespace
}  // namespace orvane
