// The person check on Linux: the client end of a loopback connection is a socket of this
// network namespace; the kernel names its owner's uid to a sock_diag query for its two ends, or
// in /proc/net/tcp (IPv4) and /proc/net/tcp6 where that query is not available. The uid is
// compared with the host's own user, root and the user at the shared X display.
//
// The display's user: logind's record of the active session on that display when there is
// one (a display manager's X server runs as root, so only logind knows who logged in), else
// the owner of the X server's socket in /tmp/.X11-unix (an X server started by its user).
#include "host/linux/person.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/person.h"

namespace orvane::host {
namespace linux_person {
namespace {

std::optional<uint32_t> Hex32(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | uint32_t(d);
  }
  return v;
}

// "0100007F:1F90" or the 32-digit IPv6 form. The kernel prints each 32-bit word of the address
// as the number its bytes make in this machine's order, so copying the number back gives the
// bytes as they were.
bool ParseEnd(std::string_view text, IP& ip, int& port) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view addr = text.substr(0, colon), p = text.substr(colon + 1);
  if (p.empty() || p.size() > 4) return false;
  port = int(std::strtol(std::string(p).c_str(), nullptr, 16));
  if (addr.size() == 8) {
    auto w = Hex32(addr);
    if (!w) return false;
    uint8_t b[4];
    std::memcpy(b, &*w, 4);
    ip = IP::V4(b[0], b[1], b[2], b[3]);
    return true;
  }
  if (addr.size() != 32) return false;
  for (int i = 0; i < 4; ++i) {
    auto w = Hex32(addr.substr(size_t(i) * 8, 8));
    if (!w) return false;
    std::memcpy(ip.b.data() + i * 4, &*w, 4);
  }
  return true;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::vector<SocketRow> ParseSocketTable(std::string_view text) {
  std::vector<SocketRow> rows;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid)) continue;
    if (sl.empty() || sl.back() != ':') continue;  // the header line
    SocketRow row;
    if (!ParseEnd(local, row.local, row.local_port)) continue;
    if (!ParseEnd(remote, row.remote, row.remote_port)) continue;
    char* end = nullptr;
    unsigned long u = std::strtoul(uid.c_str(), &end, 10);
    if (!end || *end != '\0') continue;
    row.uid = uid_t(u);
    rows.push_back(row);
  }
  return rows;
}

std::optional<uid_t> OwnerOf(const std::vector<SocketRow>& rows, const IP& from, int from_port,
                             const IP& to, int to_port) {
  for (const auto& r : rows) {
    if (r.local == from && r.local_port == from_port && r.remote == to && r.remote_port == to_port)
      return r.uid;
  }
  return std::nullopt;
}

std::optional<int> DisplayNumber(std::string_view display) {
  auto colon = display.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view where = display.substr(0, colon);
  if (!where.empty() && where != "unix") return std::nullopt;
  std::string_view n = display.substr(colon + 1);
  n = n.substr(0, n.find('.'));
  if (n.empty() || n.size() > 6) return std::nullopt;
  int v = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<uid_t> LogindDisplayUser(const std::string& sessions_dir, int n) {
  DIR* d = opendir(sessions_dir.c_str());
  if (!d) return std::nullopt;
  std::optional<uid_t> found;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::istringstream in(Slurp(sessions_dir + "/" + e->d_name));
    std::string line;
    std::optional<uid_t> uid;
    std::optional<int> display;
    bool active = false;
    while (std::getline(in, line)) {
      if (line.rfind("UID=", 0) == 0) {
        char* end = nullptr;
        unsigned long u = std::strtoul(line.c_str() + 4, &end, 10);
        if (end && *end == '\0' && line.size() > 4) uid = uid_t(u);
      } else if (line.rfind("DISPLAY=", 0) == 0) {
        display = DisplayNumber(std::string_view(line).substr(8));
      } else if (line == "ACTIVE=1") {
        active = true;
      }
    }
    if (active && uid && display == n) {
      found = uid;
      break;
    }
  }
  closedir(d);
  return found;
}

std::optional<uid_t> DisplayUser(const std::string& sessions_dir, const std::string& x11_dir,
                                 int n) {
  if (auto u = LogindDisplayUser(sessions_dir, n)) return u;
  struct stat st {};
  if (::stat((x11_dir + "/X" + std::to_string(n)).c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
    return st.st_uid;
  return std::nullopt;
}

std::set<uid_t> PersonUids(uid_t self, std::optional<uid_t> display_user) {
  std::set<uid_t> out{self, 0};
  if (display_user) out.insert(*display_user);
  return out;
}

}  // namespace linux_person

namespace {

// The owner of one socket by a sock_diag query for exactly its two ends: the kernel looks it
// up in its hash instead of listing every socket of the machine, as reading /proc/net/tcp
// does (milliseconds on a machine with many namespaces and sockets). None when the kernel has
// no such socket of that family or cannot be asked.
std::optional<uid_t> DiagOwner(int family, const IP& from, int from_port, const IP& to,
                               int to_port) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr nh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nh.nlmsg_len = sizeof msg;
  msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = uint8_t(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(uint16_t(from_port));
  msg.req.id.idiag_dport = htons(uint16_t(to_port));
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (family == AF_INET) {
    std::memcpy(msg.req.id.idiag_src, from.b.data() + 12, 4);
    std::memcpy(msg.req.id.idiag_dst, to.b.data() + 12, 4);
  } else {
    std::memcpy(msg.req.id.idiag_src, from.b.data(), 16);
    std::memcpy(msg.req.id.idiag_dst, to.b.data(), 16);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> owner;
  if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      ssize_t(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    if (n > 0 && NLMSG_OK(h, uint32_t(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      owner = reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
    }
  }
  close(fd);
  return owner;
}

class SocketOwnerCheck final : public PersonCheck {
 public:
  bool AtThisPC(const Request& r) override {
    using namespace linux_person;
    auto peer = IP::ParseHost(r.peer);
    auto local = IP::ParseHost(r.ends.local);
    if (!peer || !local || r.ends.peer_port == 0 || r.ends.local_port == 0) return false;
    std::optional<uid_t> owner;
    if (peer->Is4() && local->Is4())
      owner = DiagOwner(AF_INET, *peer, r.ends.peer_port, *local, r.ends.local_port);
    if (!owner) owner = DiagOwner(AF_INET6, *peer, r.ends.peer_port, *local, r.ends.local_port);
    // The socket table read whole, where the kernel cannot be asked for one socket.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      if (owner) break;
      owner = OwnerOf(ParseSocketTable(Slurp(table)), *peer, r.ends.peer_port, *local,
                      r.ends.local_port);
    }
    if (!owner) return false;
    std::optional<uid_t> display_user;
    if (const char* d = std::getenv("DISPLAY")) {
      if (auto n = DisplayNumber(d))
        display_user = DisplayUser("/run/systemd/sessions", "/tmp/.X11-unix", *n);
    }
    return PersonUids(geteuid(), display_user).count(*owner) > 0;
  }
};

}  // namespace

std::unique_ptr<PersonCheck> NewPersonCheck() { return std::make_unique<SocketOwnerCheck>(); }

}  // namespace orvane::host
