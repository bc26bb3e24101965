// What this process holds, read from /proc: threads, open descriptors, resident memory and the
// UDP ports its own sockets have bound; and the child processes it runs by name. Linux only.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace orvane::testing {

struct Usage {
  int threads = 0;
  int fds = 0;
  int udp_in_range = 0;  // bound UDP ports in the range asked for
  std::string ports;     // which ones
  long rss_kb = 0;

  std::string String() const {
    return Format("%d threads, %d fds, %d UDP ports of the range%s, %d kB resident", threads, fds,
                  udp_in_range, ports.empty() ? "" : " (" + ports + ")", int(rss_kb));
  }
};

namespace usage_detail {

// The names in a /proc folder, without . and ..
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

}  // namespace usage_detail

// What the process holds now. UDP ports from udp_lo to udp_hi are counted by socket inode, so
// only this process's sockets count, whatever else runs in the same network; but every socket
// of this process does, also one bound to port 0 that the kernel placed in the range. The
// descriptor that lists /proc/self/fd is counted too, as in every reading.
inline Usage ProcessUsage(int udp_lo = 0, int udp_hi = -1) {
  Usage u;
  u.threads = int(usage_detail::Names("/proc/self/task").size());
  std::set<std::string> inodes;
  for (const std::string& fd : usage_detail::Names("/proc/self/fd")) {
    ++u.fds;
    char target[256] = {};
    ssize_t n = ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
    std::string t(target, n > 0 ? size_t(n) : 0);
    if (t.starts_with("socket:[")) inodes.insert(t.substr(8, t.size() - 9));
  }
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    if (udp_hi < udp_lo) break;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      int port = int(std::strtol(local.substr(local.find(':') + 1).c_str(), nullptr, 16));
      if (port >= udp_lo && port <= udp_hi && inodes.count(inode)) {
        ++u.udp_in_range;
        u.ports += (u.ports.empty() ? "" : " ") + std::to_string(port);
      }
    }
  }
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  u.rss_kb = resident * (::sysconf(_SC_PAGESIZE) / 1024);
  return u;
}

// The running children of this process whose command name (as /proc/PID/stat gives it) is
// comm. A process that ends while it is looked at is simply not listed.
inline std::vector<pid_t> ChildrenNamed(std::string_view comm) {
  std::vector<pid_t> out;
  for (const std::string& name : usage_detail::Names("/proc")) {
    pid_t pid = std::atoi(name.c_str());
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    std::getline(stat, line);
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open ||
        std::string_view(line).substr(open + 1, close - open - 1) != comm) {
      continue;
    }
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(pid);
  }
  return out;
}

}  // namespace orvane::testing
