// Private virtual networks for tests: network namespaces joined by veth pairs on bridges.
//
// A NetLab makes one switch namespace holding the bridges, and machine namespaces whose
// interfaces are veth ends on those bridges. Names carry the process id and a counter, so
// parallel test programs never collide; every namespace (and with it every interface) is
// deleted when the lab goes away. Nothing is attached to the machine's own network. Needs root
// and iproute2; any failure is reported through ok()/error(), which a test must assert.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "support/child.h"

namespace orvane::testing {

class NetLab {
 public:
  struct Link {
    std::string bridge;   // one of the bridges given to the constructor
    std::string address;  // with prefix: "192.168.77.11/24"
    std::string mac;      // empty: the kernel's random one
  };

  explicit NetLab(const std::vector<std::string>& bridges) {
    static std::atomic<int> counter{0};
    prefix_ = "orv" + std::to_string(::getpid()) + "x" + std::to_string(++counter);
    ip_ = FindIP();
    if (ip_.empty()) {
      error_ = "iproute2's ip not found (run scripts/setup)";
      return;
    }
    sw_ = prefix_ + "-sw";
    if (!NewNamespace(sw_)) return;
    for (const auto& b : bridges) {
      if (!Run({"-n", sw_, "link", "add", b, "type", "bridge"}) ||
          !Run({"-n", sw_, "link", "set", b, "up"}))
        return;
    }
  }
  ~NetLab() {
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
      Child del({ip_, "netns", "del", *it});
      del.Wait(std::chrono::seconds(20));
    }
  }
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // A machine with its loopback up and one interface (eth0, eth1, ...) per link; a non-empty
  // route_dev gets the default route, so that 255.255.255.255 can be sent. Answers the
  // namespace's name, empty on failure.
  std::string Machine(const std::string& name, const std::vector<Link>& links,
                      const std::string& route_dev = "") {
    std::string ns = prefix_ + "-" + name;
    if (!ok() || !NewNamespace(ns)) return "";
    if (!Run({"-n", ns, "link", "set", "lo", "up"})) return "";
    for (size_t i = 0; i < links.size(); ++i) {
      const Link& l = links[i];
      std::string dev = "eth" + std::to_string(i);
      std::string outer = name.substr(0, 8) + "-" + std::to_string(i);
      if (!Run({"-n", sw_, "link", "add", outer, "type", "veth", "peer", "name", dev, "netns",
                ns}) ||
          !Run({"-n", sw_, "link", "set", outer, "master", l.bridge}) ||
          !Run({"-n", sw_, "link", "set", outer, "up"}))
        return "";
      if (!l.mac.empty() && !Run({"-n", ns, "link", "set", dev, "address", l.mac})) return "";
      if (!Run({"-n", ns, "addr", "add", l.address, "dev", dev}) ||
          !Run({"-n", ns, "link", "set", dev, "up"}))
        return "";
    }
    if (!route_dev.empty() && !Run({"-n", ns, "route", "add", "default", "dev", route_dev}))
      return "";
    return ns;
  }

  // Runs `ip` with args; false (and error() set) when it fails.
  bool Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ip_};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv);
    int status = c.Wait(std::chrono::seconds(30));
    if (status == 0) return true;
    std::string line;
    for (const auto& a : argv) line += a + " ";
    if (error_.empty()) error_ = line + "failed (" + std::to_string(status) + "): " + c.Output();
    return false;
  }

  // The argument list that runs argv inside namespace ns.
  std::vector<std::string> In(const std::string& ns, std::vector<std::string> argv) const {
    std::vector<std::string> out = {ip_, "netns", "exec", ns};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

 private:
  static std::string FindIP() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (::access(p, X_OK) == 0) return p;
    return "";
  }
  bool NewNamespace(const std::string& ns) {
    if (!Run({"netns", "add", ns})) return false;
    namespaces_.push_back(ns);
    return true;
  }

  std::string prefix_, ip_, sw_, error_;
  std::vector<std::string> namespaces_;
};

}  // namespace orvane::testing
