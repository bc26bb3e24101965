/*
 * Checks that the HTTP server closes connections that stay silent, stop halfway through a header
 * or idle after an answer, and still answers a prompt request. The server runs in its own thread
 * on a port the system picks and passes that port back through a promise. A raw socket then times
 * each close, and cancelling the context at the end lets the server thread finish so that it can
 * be joined.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "account/client.h"
#include "account/http.h"

namespace orvane::testing::acct {
namespace {

using namespace std::chrono_literals;

// Connects to port, sends text, and answers how long the server took to close the connection
// (none when it stayed open for limit).
std::optional<std::chrono::milliseconds> ClosedAfter(int port, const std::string& text,
                                                     std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  auto t0 = std::chrono::steady_clock::now();
  if (!text.empty()) (void)!::write(fd, text.data(), text.size());
  std::optional<std::chrono::milliseconds> out;
  for (auto until = t0 + limit; std::chrono::steady_clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    // Polling in steps of 100 ms lets the loop check its limit even when nothing arrives.
    if (::poll(&p, 1, 100) == 1) {
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      // Zero is an orderly close and a negative result a reset; both count as closed. Data is read
      // and dropped, so an answer does not end the wait.
      if (n <= 0) {
        out = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - t0);
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

TEST(Server, SlowOrIdleClientsAreDroppedAtTheHeaderLimit) {
  Context ctx;
  account::ServeOptions opt;
  opt.port = 0;
  opt.header_limit = 1s;
  opt.handler = [](account::Request&) { return account::Response{200, {}, "ok\n"}; };
  std::promise<int> bound;
  opt.listening = [&](int p) { bound.set_value(p); };
  std::jthread server([&] { (void)account::Serve(ctx, opt); });
  int port = bound.get_future().get();
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"silent", ""},
      {"half a header", "GET /api/me HTTP/1.1\r\nHost: x\r\n"},
      {"idle after an answer", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto closed = ClosedAfter(port, c.sent, 20s);
    ASSERT_TRUE(closed) << "still open";
    // The lower bound catches a server that closes at once. It sits 100 ms under the limit because
    // the two sides start their clocks at slightly different moments.
    EXPECT_GE(*closed, 900ms);
  }
  // A request in time is answered.
  auto a = Call(port, "GET", "/");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "ok\n");
  ctx.Cancel();
}

}  // namespace
}  // namespace orvane::testing::acct
