// The Linux person check's pieces: the kernel's socket tables, display names, and who is at a
// display, from files made in the test.
#include "host/linux/person.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.h"

namespace orvane::host::linux_person {
namespace {

using testing::TempDir;

TEST(PersonCheck, FindsTheOwnerOfTheClientEndInBothTables) {
  // As /proc/net/tcp and tcp6 print them on a little-endian machine: a client on 127.0.0.1:50000
  // (0xC350) of uid 1000 talking to the host on 127.0.0.1:27800 (0x6C98), the host's own end
  // (root), and an IPv6 client [::1]:40000 (0x9C40) of uid 65534.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:6C98 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 "
      "1 1 0000000000000000 20 4 30 10 -1\n"
      "   1: 0100007F:C350 0100007F:6C98 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "2 1 0000000000000000 20 4 30 10 -1\n"
      "   2: garbage\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:6C98 01 "
      "00000000:00000000 00:00000000 00000000 65534        0 3 1 0000000000000000 20 4 0 10 -1\n";
  auto v4 = ParseSocketTable(tcp);
  ASSERT_EQ(v4.size(), 2u);
  auto v6 = ParseSocketTable(tcp6);
  ASSERT_EQ(v6.size(), 1u);
  const IP lo4 = IP::V4(127, 0, 0, 1), lo6 = *IP::Parse("::1");
  struct Case {
    const std::vector<SocketRow>* rows;
    IP from;
    int from_port;
    IP to;
    int to_port;
    std::optional<uid_t> want;
  } cases[] = {
      {&v4, lo4, 50000, lo4, 27800, 1000},
      {&v4, lo4, 27800, lo4, 50000, 0},  // the host's own end, asked the other way round
      {&v4, lo4, 50001, lo4, 27800, std::nullopt},
      {&v4, IP::V4(127, 0, 0, 2), 50000, lo4, 27800, std::nullopt},
      {&v6, lo6, 40000, lo6, 27800, 65534},
      {&v6, lo4, 40000, lo4, 27800, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.String() + ":" + std::to_string(c.from_port));
    EXPECT_EQ(OwnerOf(*c.rows, c.from, c.from_port, c.to, c.to_port), c.want);
  }
  // The table of this very process holds the connection it just made, with its uid.
  int srv = socket(AF_INET, SOCK_STREAM, 0), cli = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(srv, 1), 0);
  getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in mine{};
  len = sizeof mine;
  getsockname(cli, reinterpret_cast<sockaddr*>(&mine), &len);
  std::ifstream in("/proc/net/tcp");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(OwnerOf(ParseSocketTable(all), lo4, ntohs(mine.sin_port), lo4, ntohs(a.sin_port)),
            geteuid());
  close(cli);
  close(srv);
}

TEST(PersonCheck, DisplayNumbers) {
  struct Case {
    const char* display;
    std::optional<int> want;
  } cases[] = {{":0", 0}, {":1.0", 1}, {"unix:12", 12},    {"host:0", {}},   {"", {}},
               {":", {}}, {":x", {}},  {"10.0.0.1:0", {}}, {":99999999", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(DisplayNumber(c.display), c.want);
  }
}

TEST(PersonCheck, TheUserAtTheDisplay) {
  TempDir dir;
  std::string sessions = dir / "sessions", x11 = dir / "x11";
  ASSERT_EQ(mkdir(sessions.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(x11.c_str(), 0700), 0);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(sessions + "/" + name) << text;
  };
  write("c1", "UID=1001\nUSER=ann\nACTIVE=0\nDISPLAY=:0\n");  // logged out of the screen
  write("c2", "UID=1002\nUSER=bob\nACTIVE=1\nDISPLAY=:0\nTYPE=x11\n");
  write("c3", "UID=1003\nACTIVE=1\nTYPE=tty\n");
  EXPECT_EQ(LogindDisplayUser(sessions, 0), 1002u);
  EXPECT_EQ(LogindDisplayUser(sessions, 1), std::nullopt);
  EXPECT_EQ(LogindDisplayUser(dir / "none", 0), std::nullopt);

  // Without logind, the X server's socket says whose display it is.
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = x11 + "/X7";
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(DisplayUser(dir / "none", x11, 7), 65534u);
  EXPECT_EQ(DisplayUser(sessions, x11, 0), 1002u);
  EXPECT_EQ(DisplayUser(dir / "none", x11, 8), std::nullopt);
  close(s);

  EXPECT_EQ(PersonUids(1000, std::nullopt), (std::set<uid_t>{0, 1000}));
  EXPECT_EQ(PersonUids(0, 1002u), (std::set<uid_t>{0, 1002}));
}

}  // namespace
}  // namespace orvane::host::linux_person
