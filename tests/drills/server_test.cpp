// Sockets that hold the server up: viewers that connect and never authenticate, and clients
// that send their request header a byte at a time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "test_host.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
    ASSERT_TRUE(info.has_value()) << info.error().message();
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
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->status, 200);
  testing::Viewer late(port);
  EXPECT_EQ(late.hello.value("t", ""), "hello");
  for (auto& v : idle) v->ws->Close();
}

}  // namespace
}  // namespace orvane
