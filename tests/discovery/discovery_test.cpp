// Hosts and viewers on private virtual networks: every machine is a network namespace of its
// own, joined to the others by veth pairs on bridges, and runs the real discovery code in a
// process of its own (lan_node). Two networks: 192.168.77.0/24 and 10.77.0.0/24.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/netns.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::Eventually;
using testing::NetLab;
using Clock = std::chrono::steady_clock;

const std::string kNode = LAN_NODE;

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  if (!out.empty() && out.back() != '\n' && !lines.empty()) lines.pop_back();  // unfinished
  return lines;
}

// Every complete line that starts with prefix, parsed as JSON after it.
std::vector<Json> All(Child& c, const std::string& prefix) {
  std::vector<Json> out;
  for (const auto& l : Lines(c.Output())) {
    if (!l.starts_with(prefix)) continue;
    auto j = json::Parse(l.substr(prefix.size()));
    if (j) out.push_back(*j);
  }
  return out;
}
Json Last(Child& c, const std::string& prefix) {
  auto all = All(c, prefix);
  return all.empty() ? Json::array() : all.back();
}

std::set<std::string> IDs(const Json& list) {
  std::set<std::string> out;
  for (const auto& e : list) out.insert(e.value("ID", ""));
  return out;
}
Json ByID(const Json& list, const std::string& id) {
  for (const auto& e : list)
    if (e.value("ID", "") == id) return e;
  return nullptr;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(Discovery, HostsListEachOtherAndTheFinderListsThemUntilTheyStop) {
  NetLab lab({"br192", "br10"});
  ASSERT_TRUE(lab.ok()) << lab.error();
  // h1 is on both networks, h2 (paused) only on the home network, h3 only on 10.x.
  auto h1 = lab.Machine("h1", {{"br192", "192.168.77.11/24", "02:00:00:00:77:11"},
                               {"br10", "10.77.0.11/24", "02:00:00:00:10:11"}});
  auto h2 = lab.Machine("h2", {{"br192", "192.168.77.12/24", "02:00:00:00:77:12"}});
  auto h3 = lab.Machine("h3", {{"br10", "10.77.0.13/24", "02:00:00:00:10:13"}});
  auto v = lab.Machine("v", {{"br192", "192.168.77.50/24"}, {"br10", "10.77.0.50/24"}});
  ASSERT_TRUE(lab.ok()) << lab.error();

  auto start = Clock::now();
  Child a(lab.In(h1, {kNode, "host", "h1", "Alpha", "mons=2"}));
  Child b(lab.In(h2, {kNode, "host", "h2", "Bravo", "paused"}));
  Child c(lab.In(h3, {kNode, "host", "h3", "Charlie"}));
  Child f(lab.In(v, {kNode, "finder"}));

  using Set = std::set<std::string>;
  ASSERT_TRUE(Eventually(
      [&] { return IDs(Last(a, "lan: ")).contains("h2") && IDs(Last(b, "lan: ")).contains("h1"); },
      30s, 100ms))
      << a.Output() << b.Output();
  std::printf("two hosts listed each other after %.2f s\n", Seconds(Clock::now() - start));
  ASSERT_TRUE(Eventually(
      [&] {
        return IDs(Last(a, "lan: ")) == Set{"h1", "h2", "h3"} &&
               IDs(Last(b, "lan: ")) == Set{"h1", "h2"} &&
               IDs(Last(f, "finder: ")) == Set{"h1", "h2", "h3"};
      },
      30s, 100ms))
      << Last(a, "lan: ") << "\n"
      << Last(b, "lan: ") << "\n"
      << Last(f, "finder: ");

  // The host's list: the /api/lan answer, sorted by name, with the datagram's own keys.
  Json la = Last(a, "lan: ");
  ASSERT_EQ(la.size(), 3u);
  EXPECT_EQ(la[0]["Name"], "Alpha");
  EXPECT_EQ(la[1]["Name"], "Bravo");
  EXPECT_EQ(la[2]["Name"], "Charlie");
  Json bravo = la[1];
  EXPECT_EQ(bravo["Addr"], "192.168.77.12");
  EXPECT_EQ(bravo["Port"], 27800);
  EXPECT_EQ(bravo["Fingerprint"], "fp-h2");
  EXPECT_EQ(bravo["Mons"], 1);
  EXPECT_EQ(bravo["Paused"], true);
  EXPECT_EQ(bravo["Mode"], "local");
  EXPECT_EQ(bravo["MAC"], "02:00:00:00:77:12");
  ASSERT_TRUE(bravo.contains("Seen"));
  EXPECT_TRUE(ParseTime(bravo["Seen"].get<std::string>()));
  EXPECT_FALSE(bravo.contains("Q"));
  Json charlie = la[2];
  EXPECT_EQ(charlie["Addr"], "10.77.0.13");
  EXPECT_FALSE(charlie.contains("MAC")) << charlie;  // no home network: cannot be woken
  EXPECT_FALSE(charlie.contains("Paused"));
  Json alpha_at_b = ByID(Last(b, "lan: "), "h1");
  EXPECT_EQ(alpha_at_b["Addr"], "192.168.77.11");
  EXPECT_EQ(alpha_at_b["MAC"], "02:00:00:00:77:11");
  EXPECT_EQ(alpha_at_b["Mons"], 2);

  // The viewer hears h1 on both networks and keeps its home-network address.
  Json lf = Last(f, "finder: ");
  EXPECT_EQ(ByID(lf, "h1")["Addr"], "192.168.77.11");
  EXPECT_EQ(ByID(lf, "h1")["MAC"], "02:00:00:00:77:11");
  EXPECT_EQ(ByID(lf, "h2")["Paused"], true);
  EXPECT_EQ(ByID(lf, "h3")["Addr"], "10.77.0.13");
  EXPECT_EQ(ByID(lf, "h3")["MAC"], "");
  bool home_seen = false;
  for (const Json& list : All(f, "finder: ")) {
    Json e = ByID(list, "h1");
    if (e.is_null()) continue;
    if (e["Addr"] == "192.168.77.11") home_seen = true;
    if (home_seen) {
      EXPECT_EQ(e["Addr"], "192.168.77.11");
    }
  }

  // A host that stops leaves both lists once its last announcement is old enough.
  b.Signal(SIGINT);
  auto stopped = Clock::now();
  ASSERT_EQ(b.Wait(10s), 0) << b.Output();
  EXPECT_NE(b.Output().find("discovery returned"), std::string::npos);
  Clock::duration gone_host{}, gone_viewer{};
  ASSERT_TRUE(Eventually(
      [&] {
        auto now = Clock::now();
        if (gone_host == Clock::duration{} && !IDs(Last(a, "lan: ")).contains("h2"))
          gone_host = now - stopped;
        if (gone_viewer == Clock::duration{} && !IDs(Last(f, "finder: ")).contains("h2"))
          gone_viewer = now - stopped;
        return gone_host != Clock::duration{} && gone_viewer != Clock::duration{};
      },
      60s, 100ms))
      << Last(a, "lan: ") << "\n"
      << Last(f, "finder: ");
  std::printf("stopped host dropped after %.2f s (host list), %.2f s (viewer)\n",
              Seconds(gone_host), Seconds(gone_viewer));
  // Heard at most 3 s before it stopped: kept at least 15 s (host) and 12 s (viewer) after that.
  EXPECT_GE(gone_host, 12s);
  EXPECT_GE(gone_viewer, 9s);
  EXPECT_EQ(IDs(Last(a, "lan: ")), (Set{"h1", "h3"}));
  EXPECT_EQ(IDs(Last(f, "finder: ")), (Set{"h1", "h3"}));

  // A round at once and then every 3 s (the test ran for more than 15 s), each one rewriting
  // host-info.json through the hook.
  int rounds = 0;
  for (const auto& l : Lines(a.Output())) rounds += l == "round";
  EXPECT_GE(rounds, 3);
}

TEST(Discovery, BadDatagramsAreDroppedWithoutALogLine) {
  NetLab lab({"br192"});
  ASSERT_TRUE(lab.ok()) << lab.error();
  auto h1 = lab.Machine("h1", {{"br192", "192.168.77.11/24", "02:00:00:00:77:11"}});
  auto s = lab.Machine("s", {{"br192", "192.168.77.60/24"}});
  // The sender also has a public address; h1 has a route back to it, so nothing but the
  // host's own rule stands between those datagrams and the list.
  ASSERT_TRUE(lab.Run({"-n", s, "addr", "add", "203.0.113.60/24", "dev", "eth0"}));
  ASSERT_TRUE(lab.Run({"-n", h1, "route", "add", "203.0.113.0/24", "dev", "eth0"}));
  ASSERT_TRUE(lab.ok()) << lab.error();

  Child host(lab.In(h1, {kNode, "host", "h1", "Alpha"}));
  ASSERT_TRUE(Eventually([&] { return IDs(Last(host, "lan: ")).contains("h1"); }, 30s, 100ms))
      << host.Output();

  auto send = [&](const std::string& ns, const std::string& from, const std::string& to,
                  const std::vector<std::string>& data, int wait_ms) {
    std::vector<std::string> argv = {kNode, "send", from, to};
    for (const auto& d : data) argv.push_back(Hex(d));
    argv.push_back("wait=" + std::to_string(wait_ms));
    Child c(lab.In(ns, argv));
    EXPECT_EQ(c.Wait(30s), 0) << c.Output();
    std::vector<std::string> answers;
    for (const auto& l : Lines(c.Output()))
      if (l.starts_with("answer ")) answers.push_back(l);
    return answers;
  };
  const std::string who = R"({"Q":"who"})";

  // A private sender's query is answered with exactly the announcement.
  EXPECT_EQ(send(s, "192.168.77.60", "192.168.77.11", {who}, 2000),
            std::vector<std::string>{
                R"(answer from=192.168.77.11 data={"ID":"h1","Name":"Alpha","Port":27800,)"
                R"("Fingerprint":"fp-h1","Mons":1,"Mode":"local","MAC":"02:00:00:00:77:11"})"});
  // Public and loopback senders get nothing, not even an answer.
  EXPECT_TRUE(send(s, "203.0.113.60", "192.168.77.11",
                   {who, R"({"ID":"public","Name":"P","Port":1})"}, 2000)
                  .empty());
  EXPECT_TRUE(send(h1, "127.0.0.1", "127.0.0.1", {who, R"({"ID":"loop","Port":1})"}, 2000).empty());

  std::string head = R"({"ID":"edge","Name":")", tail = R"("})";
  std::string edge = head + std::string(1024 - head.size() - tail.size(), 'n') + tail;
  std::string too_long = R"({"ID":"toolong","Name":")" + std::string(1100, 'n') + tail;
  std::vector<std::string> bad = {
      too_long,
      std::string(60000, '{'),
      "not json {\"ID\":\"notjson\"}",
      R"(["ID","array"])",
      R"("ID")",
      "",
      R"({"ID":"absurdport","Port":99999999})",
      R"({"ID":"negmons","Mons":-4})",
      R"({"ID":"hugemons","Mons":1e12})",
      R"({"ID":"wrongtype","Port":"27800"})",
      R"({"ID":"badtime","Seen":"yesterday"})",
      R"({"Name":"no id","Port":27800})",
      // Positive controls: the same path delivers good datagrams.
      edge,
      R"({"ID":"good","Name":"Good","Port":1234,"Addr":"8.8.8.8"})",
  };
  EXPECT_TRUE(send(s, "192.168.77.60", "192.168.77.11", bad, 0).empty());
  ASSERT_TRUE(Eventually([&] { return IDs(Last(host, "lan: ")).contains("good"); }, 30s, 100ms))
      << Last(host, "lan: ");
  std::this_thread::sleep_for(500ms);
  Json list = Last(host, "lan: ");
  EXPECT_EQ(IDs(list), (std::set<std::string>{"edge", "good", "h1"}));
  EXPECT_EQ(ByID(list, "good")["Addr"], "192.168.77.60");

  host.Signal(SIGINT);
  ASSERT_EQ(host.Wait(10s), 0);
  for (const auto& l : Lines(host.Output())) {
    EXPECT_TRUE(l.starts_with("lan: ") || l == "round" || l == "discovery returned" ||
                l == "stopped")
        << l;
  }
}

TEST(Discovery, APortHeldByAnotherProgramTurnsDiscoveryOff) {
  NetLab lab({"br192"});
  ASSERT_TRUE(lab.ok()) << lab.error();
  auto h = lab.Machine("h", {{"br192", "192.168.77.11/24"}});
  ASSERT_TRUE(lab.ok()) << lab.error();
  Child host(lab.In(h, {kNode, "host", "h", "Alpha", "hold"}));
  ASSERT_TRUE(host.WaitForOutput("discovery returned", 20s)) << host.Output();
  std::string out = host.Output();
  EXPECT_NE(
      out.find(" LAN discovery off: listen udp 0.0.0.0:27801: bind: Address already in use\n"),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find("round"), std::string::npos);
}

TEST(Wake, MagicPacketReachesEveryBroadcastAddressOnPortsNineAndSeven) {
  NetLab lab({"br192", "br10"});
  ASSERT_TRUE(lab.ok()) << lab.error();
  auto w = lab.Machine("w", {{"br192", "192.168.77.50/24"}, {"br10", "10.77.0.50/24"}}, "eth0");
  auto pc = lab.Machine("pc", {{"br192", "192.168.77.30/24"}, {"br10", "10.77.0.30/24"}});
  ASSERT_TRUE(lab.ok()) << lab.error();
  Child capture(lab.In(pc, {kNode, "capture"}));
  ASSERT_TRUE(capture.WaitForOutput("capture ready", 20s)) << capture.Output();

  struct Case {
    const char* text;
    std::string mac;  // the six bytes
  } cases[] = {
      {"0A:1B:2C:3D:4E:01", "\x0a\x1b\x2c\x3d\x4e\x01"},
      {"0a:1b:2c:3d:4e:02", "\x0a\x1b\x2c\x3d\x4e\x02"},
      {"0A-1B-2C-3D-4E-03", "\x0a\x1b\x2c\x3d\x4e\x03"},
      {"0a-1b-2c-3d-4e-04", "\x0a\x1b\x2c\x3d\x4e\x04"},
  };
  using Target = std::pair<std::string, std::string>;  // "port=9 dst=...", "from=..."
  const std::set<Target> want = {
      {"port=9 dst=192.168.77.255", "from=192.168.77.50"},
      {"port=7 dst=192.168.77.255", "from=192.168.77.50"},
      {"port=9 dst=10.77.0.255", "from=10.77.0.50"},
      {"port=7 dst=10.77.0.255", "from=10.77.0.50"},
      {"port=9 dst=255.255.255.255", "from=192.168.77.50"},
      {"port=7 dst=255.255.255.255", "from=192.168.77.50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Child wake(lab.In(w, {kNode, "wake", c.text}));
    ASSERT_EQ(wake.Wait(30s), 0) << wake.Output();
    EXPECT_EQ(wake.Output(), "wake: ok\n");
    std::string packet = std::string(6, '\xff');
    for (int i = 0; i < 16; ++i) packet += c.mac;
    ASSERT_EQ(packet.size(), 102u);
    std::string hex = " hex=" + Hex(packet);
    auto targets = [&] {
      std::multiset<Target> got;
      for (const auto& l : Lines(capture.Output())) {
        if (!l.ends_with(hex)) continue;
        auto from = l.find(" from=");
        got.insert({l.substr(7, from - 7), l.substr(from + 1, l.size() - hex.size() - from - 1)});
      }
      return got;
    };
    EXPECT_TRUE(Eventually([&] { return targets().size() >= want.size(); }, 10s, 100ms));
    std::this_thread::sleep_for(200ms);
    auto got = targets();
    EXPECT_EQ(std::set<Target>(got.begin(), got.end()), want);
    EXPECT_EQ(got.size(), want.size());
  }

  // Not a hardware address, or not a 6-byte one: the error, and nothing on the wire.
  size_t packets_before = capture.Output().size();
  for (const char* bad : {"0a:1b:2c", "02:00:5e:10:00:00:00:01", "hello"}) {
    SCOPED_TRACE(bad);
    Child wake(lab.In(w, {kNode, "wake", bad}));
    EXPECT_EQ(wake.Wait(30s), 1);
    EXPECT_TRUE(wake.Output().starts_with("wake: ")) << wake.Output();
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(capture.Output().size(), packets_before);
}

// The viewer also asks 127.0.0.1, which the host never answers (it ignores loopback senders).
// A host on the viewer's own PC is still found: the broadcast query loops back to it from the
// PC's own LAN address. Only a PC without any private network finds no host this way.
TEST(Discovery, AHostOnTheViewersPCIsFoundThroughTheBroadcastNotLoopback) {
  NetLab lab({"br192"});
  ASSERT_TRUE(lab.ok()) << lab.error();
  auto pc = lab.Machine("pc", {{"br192", "192.168.77.21/24"}});
  auto solo = lab.Machine("solo", {});  // loopback only
  ASSERT_TRUE(lab.ok()) << lab.error();
  auto start = Clock::now();
  Child host(lab.In(pc, {kNode, "host", "pc", "Same PC"}));
  Child viewer(lab.In(pc, {kNode, "finder"}));
  Child solo_host(lab.In(solo, {kNode, "host", "solo", "Solo"}));
  Child solo_viewer(lab.In(solo, {kNode, "finder"}));
  ASSERT_TRUE(Eventually([&] { return IDs(Last(viewer, "finder: ")).contains("pc"); }, 30s, 100ms))
      << viewer.Output();
  EXPECT_EQ(ByID(Last(viewer, "finder: "), "pc")["Addr"], "192.168.77.21");
  // Three query rounds to 127.0.0.1 go unanswered.
  std::this_thread::sleep_for(7s - (Clock::now() - start));
  ASSERT_TRUE(solo_viewer.WaitForOutput("finder: ", 5s));
  EXPECT_EQ(Last(solo_viewer, "finder: "), Json::array()) << solo_viewer.Output();
}

// The real host program announces itself from start-up and its discovery ends with it.
TEST(HostProgram, IsFoundFromStartUpUntilInterrupted) {
  testing::Xvfb x;
  ASSERT_TRUE(x.ok());
  testing::TempDir dir;
  std::string data = dir / "data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  testing::WriteFile(data + "/host.json",
                     R"({"host_id": "00112233aabbccdd", "name": "Namespace PC"})");
  NetLab lab({"br192"});
  ASSERT_TRUE(lab.ok()) << lab.error();
  auto pc = lab.Machine("pc", {{"br192", "192.168.77.21/24", "02:00:00:00:77:21"}});
  auto v = lab.Machine("v", {{"br192", "192.168.77.50/24"}});
  ASSERT_TRUE(lab.ok()) << lab.error();

  Child host(
      lab.In(pc, {ORVANE_BINARY_DIR "/orvane-remote", "host", "--data", data, "--input=fake"}),
      {x.env()});
  ASSERT_TRUE(host.WaitForOutput("panic hotkey", 30s)) << host.Output();
  auto at = host.Output().find("certificate fingerprint ");
  ASSERT_NE(at, std::string::npos);
  std::string fingerprint = host.Output().substr(at + 24, 64);
  Child f(lab.In(v, {kNode, "finder"}));
  ASSERT_TRUE(
      Eventually([&] { return IDs(Last(f, "finder: ")).contains("00112233aabbccdd"); }, 30s, 100ms))
      << f.Output() << host.Output();
  Json e = ByID(Last(f, "finder: "), "00112233aabbccdd");
  EXPECT_EQ(e["Name"], "Namespace PC");
  EXPECT_EQ(e["Addr"], "192.168.77.21");
  EXPECT_EQ(e["Port"], 27800);
  EXPECT_EQ(e["Fingerprint"], fingerprint);
  EXPECT_EQ(e["Mons"], 1);
  EXPECT_EQ(e["Mode"], "local");
  EXPECT_EQ(e["MAC"], "02:00:00:00:77:21");
  EXPECT_EQ(e["Paused"], false);

  host.Signal(SIGINT);
  EXPECT_EQ(host.Wait(15s), 0) << host.Output();
  EXPECT_EQ(host.Output().find("LAN discovery off"), std::string::npos);
}

// A machine on the network floods the host's discovery port with made-up hosts, and claims a
// real host's ID for itself, while the real one goes on announcing: the host's network list
// keeps the real host at its own address, holds only a few of the flooder's IDs, and the host
// goes on answering.
TEST(HostProgram, AFloodOfMadeUpHostsKeepsTheRealOneListedAndTheListSmall) {
  testing::Xvfb x;
  ASSERT_TRUE(x.ok());
  testing::TempDir dir;
  std::string data = dir / "data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  testing::WriteFile(data + "/host.json",
                     R"({"host_id": "00112233aabbccdd", "name": "Namespace PC"})");
  NetLab lab({"br192"});
  ASSERT_TRUE(lab.ok()) << lab.error();
  auto pc = lab.Machine("pc", {{"br192", "192.168.77.21/24"}});
  auto den = lab.Machine("den", {{"br192", "192.168.77.22/24"}});
  auto bad = lab.Machine("bad", {{"br192", "192.168.77.66/24"}});
  auto v = lab.Machine("v", {{"br192", "192.168.77.50/24"}});
  ASSERT_TRUE(lab.ok()) << lab.error();

  Child host(
      lab.In(pc, {ORVANE_BINARY_DIR "/orvane-remote", "host", "--data", data, "--input=fake"}),
      {x.env()});
  ASSERT_TRUE(host.WaitForOutput("panic hotkey", 30s)) << host.Output();
  Child real(lab.In(den, {kNode, "host", "aabbccdd00112233", "Den PC"}));
  // The host's network list as the viewer's browser asks for it; null when it does not answer.
  auto lan_list = [&]() -> Json {
    Child get(
        lab.In(v, {"curl", "-sk", "--max-time", "10", "https://192.168.77.21:27800/api/lan"}));
    if (get.Wait(20s) != 0) return nullptr;
    auto j = json::Parse(get.Output());
    return j && j->is_array() ? *j : Json(nullptr);
  };
  ASSERT_TRUE(Eventually([&] { return IDs(lan_list()).contains("aabbccdd00112233"); }, 30s, 100ms))
      << host.Output() << real.Output();

  auto from_bad = [](const Json& list) {
    size_t n = 0;
    for (const auto& e : list) n += e.value("Addr", "") == "192.168.77.66";
    return n;
  };
  auto check = [&](const Json& list) {
    ASSERT_TRUE(list.is_array()) << "the host did not answer\n" << host.Output();
    EXPECT_LE(from_bad(list), 8u) << list.dump();  // a sender's share of the list
    Json den_pc = ByID(list, "aabbccdd00112233");
    ASSERT_TRUE(den_pc.is_object()) << list.dump();
    EXPECT_EQ(den_pc["Addr"], "192.168.77.22") << list.dump();
    EXPECT_EQ(den_pc["Name"], "Den PC") << list.dump();
  };
  Child flood(lab.In(
      bad, {kNode, "flood", "192.168.77.66", "192.168.77.21", "5000", "8", "aabbccdd00112233"}));
  {
    SCOPED_TRACE("during the flood");
    Json list;
    ASSERT_TRUE(Eventually([&] { return from_bad(list = lan_list()) > 0; }, 30s, 100ms))
        << flood.Output() << host.Output();
    check(list);
  }
  {
    SCOPED_TRACE("after it");
    ASSERT_EQ(flood.Wait(60s), 0) << flood.Output();
    EXPECT_NE(flood.Output().find("flooded "), std::string::npos) << flood.Output();
    check(lan_list());
  }
  host.Signal(SIGINT);
  EXPECT_EQ(host.Wait(15s), 0) << host.Output();
}

}  // namespace
}  // namespace orvane
