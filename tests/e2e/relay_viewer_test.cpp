// A viewer outside the home network reaches the real host through the sign-in service's relay.
//
// Three networks that share no route: the viewer's (headless Chromium), the host's (the real
// orvane-remote program on a virtual display with its own sound server), and between them this
// test's own namespace, which holds the sign-in service (in this process) and coturn, with one
// foot in each network. The host, signed in to the account, keeps its link to the service; the
// viewer's device, signed in to the same account, dials /api/connect?host= and is admitted as a
// trusted account device without a pairing code; its peer connection takes relay candidates
// only, so picture, sound and input can only flow through coturn.
//
// The signalling of the call is carried by this test, on the viewer's behalf, from the
// service's side (a browser page cannot put a token on a WebSocket; the viewer application's
// bridge does that in the product); the page does the WebRTC part.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <regex>

#include "account/fixture.h"
#include "host/device_key.h"
#include "support/child.h"
#include "support/free_port.h"
#include "support/host_process.h"
#include "support/netns.h"
#include "support/private_net.h"
#include "support/pulse.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

// After gtest: Xlib's macros would break its headers.
#include <X11/Xlib.h>
#include <nlohmann/json.hpp>

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kDriver = ORVANE_SOURCE_DIR "/tests/e2e/page_driver.mjs";
constexpr char kSecret[] = "relay-viewer-secret";
constexpr char kEmail[] = "owner@example.org";

std::string Program(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Headless Chromium with one page in a namespace, driven through page_driver.mjs.
class Page {
 public:
  Page(const TempDir& dir, const NetLab& lab, const std::string& ns) : fifo_(dir / "page") {
    ::mkfifo(fifo_.c_str(), 0600);
    fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    child_ = std::make_unique<Child>(lab.In(ns, {Program("node"), kDriver, fifo_}));
  }
  ~Page() {
    if (fd_ >= 0) ::close(fd_);
    child_->Wait(20s);
  }
  bool Start() { return child_->WaitForOutput("@@READY", 60s); }
  std::string Output() { return child_->Output(); }

  Result<Json> Command(Json cmd, std::chrono::seconds limit = 60s) {
    int id = ++next_;
    cmd["id"] = id;
    std::string line = cmd.dump() + "\n";
    if (::write(fd_, line.data(), line.size()) != ssize_t(line.size())) return Fail("write");
    std::string ok = Format("@@R%d ", id), bad = Format("@@E%d ", id);
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until;) {
      std::string text = Output();
      for (const std::string& mark : {ok, bad}) {
        size_t at = text.find(mark);
        size_t end = at == std::string::npos ? at : text.find('\n', at);
        if (end == std::string::npos) continue;
        std::string rest = text.substr(at + mark.size(), end - at - mark.size());
        if (mark == bad) return Fail("page: " + rest);
        return json::Parse(rest);
      }
      if (child_->Wait(0ms) >= 0) break;
      std::this_thread::sleep_for(5ms);
    }
    return Fail("no answer\n" + Output());
  }
  Result<Json> Eval(const std::string& js, std::chrono::seconds limit = 60s) {
    return Command({{"js", js}}, limit);
  }

 private:
  std::string fifo_;
  int fd_ = -1;
  std::unique_ptr<Child> child_;
  int next_ = 0;
};

// Runs ip with args; the output on failure.
std::string IP(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv);
  if (c.Wait(30s) == 0) return "";
  return "ip failed: " + c.Output();
}

TEST(RelayedViewer, WatchesAndControlsTheHostThroughTheRelay) {
  ASSERT_TRUE(RequirePrivateNetwork());
  ASSERT_FALSE(Program("node").empty()) << "node is needed";
  ASSERT_TRUE(std::filesystem::exists(ORVANE_SOURCE_DIR "/tests/e2e/node_modules/playwright-core"))
      << "run scripts/setup (playwright-core)";
  TempDir dir;

  // The viewer's network (na) and the host's (nb); this namespace is on both.
  NetLab lab({"na", "nb"});
  ASSERT_TRUE(lab.ok()) << lab.error();
  std::string viewer_ns = lab.Machine("viewer", {{"na", "203.0.113.10/25"}}, "eth0");
  std::string host_ns = lab.Machine("host", {{"nb", "203.0.113.140/25"}}, "eth0");
  ASSERT_FALSE(viewer_ns.empty() || host_ns.empty()) << lab.error();
  std::string sw = viewer_ns.substr(0, viewer_ns.rfind('-')) + "-sw";
  for (auto [dev, bridge, addr] : {std::tuple{"rly0", "na", "203.0.113.1/25"},
                                   std::tuple{"rly1", "nb", "203.0.113.129/25"}}) {
    std::string outer = std::string(dev) + "o";
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"link", "add", dev, "type", "veth", "peer", "name", outer, "netns", sw},
             {"-n", sw, "link", "set", outer, "master", bridge},
             {"-n", sw, "link", "set", outer, "up"},
             {"addr", "add", addr, "dev", dev},
             {"link", "set", dev, "up"}})
      ASSERT_EQ(IP(step), "");
  }

  // coturn on both feet, and the service handing out its credentials.
  int turn_port = FreePort();
  std::string conf = ReadFile(ORVANE_SOURCE_DIR "/scripts/coturn.conf");
  conf = std::regex_replace(conf, std::regex("static-auth-secret=.*"),
                            std::string("static-auth-secret=") + kSecret);
  conf = std::regex_replace(conf, std::regex("listening-port=.*"),
                            "listening-port=" + std::to_string(turn_port));
  conf +=
      "listening-ip=203.0.113.1\nlistening-ip=203.0.113.129\n"
      "relay-ip=203.0.113.1\nrelay-ip=203.0.113.129\n"
      "no-tcp\nsimple-log\nlog-file=stdout\n"
      "userdb=" +
      (dir / "turndb") + "\npidfile=" + (dir / "turn.pid") + "\n";
  WriteFile(dir / "turnserver.conf", conf);
  Child coturn({"/usr/bin/turnserver", "-c", dir / "turnserver.conf"});
  ASSERT_TRUE(coturn.WaitForOutput("SQLite DB connection success", 30s)) << coturn.Output();
  account::ServiceOptions opt;
  opt.ice.turn = {Format("turn:203.0.113.1:%d?transport=udp", turn_port),
                  Format("turn:203.0.113.129:%d?transport=udp", turn_port)};
  opt.ice.secret = kSecret;
  acct::Service svc(opt, Now(), "0.0.0.0");
  ASSERT_TRUE(svc.ok()) << svc.error();

  // The viewer's device and the host, both signed in to one account.
  DeviceKey device;
  std::string viewer_token = svc.SignIn("viewer", kEmail, "Phone", device.Public());
  ASSERT_FALSE(viewer_token.empty());
  std::string host_key = acct::HostKey();
  std::string host_token = svc.SignIn("host", kEmail, "Den", host_key);
  ASSERT_FALSE(host_token.empty());
  auto host_dev = svc.store().DeviceByToken(hashToken(host_token));
  ASSERT_TRUE(host_dev && *host_dev);
  std::string host_id = (*host_dev)->id;

  // The host on its display, with a tone playing, in its own network.
  Xvfb x("640x480x24");
  ASSERT_TRUE(x.ok());
  PulseDaemon pulse("sink_name=out format=float32le rate=48000 channels=2");
  ASSERT_TRUE(pulse.ok()) << pulse.Log();
  auto tone = pulse.PlayTone(440, 600s);
  std::string data = dir / "data";
  std::filesystem::create_directories(data);
  WriteFile(data + "/host.json",
            Json{{"name", "Den"},
                 {"mode", "remote"},
                 {"account_url", Format("http://203.0.113.129:%d", svc.port())},
                 {"account_email", kEmail},
                 {"account_token", host_token},
                 {"account_key", host_key}}
                .dump());
  auto env = pulse.Env();
  env.push_back(x.env());
  std::vector<std::string> argv = lab.In(host_ns, {kHostBinary, "host", "--data", data});
  Child host(argv, env);
  auto host_log = [&] { return host.Output(); };
  // Linked, and the account's devices listed.
  for (auto until = std::chrono::steady_clock::now() + 60s; !svc.service().hub().Linked(host_id);) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << host_log();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(host.WaitForOutput("remote: link to the sign-in service is up", 10s)) << host_log();
  for (auto until = std::chrono::steady_clock::now() + 60s;;) {
    auto saved = json::Parse(ReadFile(data + "/host.json"));
    if (saved && (*saved)["account_trusted"].is_array() && !(*saved)["account_trusted"].empty())
      break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << host_log();
    std::this_thread::sleep_for(50ms);
  }

  Page page(dir, lab, viewer_ns);
  ASSERT_TRUE(page.Start()) << page.Output();
  ASSERT_TRUE(page.Command({{"goto", "data:text/html,<title>relay</title>"}})) << page.Output();
  auto ice = svc.Get("/api/ice", viewer_token);
  ASSERT_TRUE(ice && ice->status == 200);
  Json config = {{"iceTransportPolicy", "relay"}, {"iceServers", ice->Parsed()["servers"]}};

  // The call, timed from the dial to the first decoded picture.
  auto started = std::chrono::steady_clock::now();
  auto call = acct::WS::Dial(svc.port(), "/api/connect?host=" + host_id, viewer_token);
  ASSERT_TRUE(call) << call.error().message();
  auto read = [&]() -> Json {
    for (;;) {
      auto m = (*call)->Read(60s);
      if (!m) return Json{{"t", "<" + m.error().message() + ">"}};
      auto j = json::Parse(*m);
      if (!j) return Json{{"t", "<not json>"}};
      if ((*j)["t"] != "roster") return *j;
    }
  };
  Json hello = read();
  ASSERT_EQ(hello["t"], "hello") << hello.dump() << host_log();
  Json auth = {{"t", "auth"},
               {"key", device.Public()},
               {"sig", device.Sign("orvane-remote-auth:" + hello["host_id"].get<std::string>() +
                                   ":" + hello["nonce"].get<std::string>())},
               {"name", "Phone"}};
  ASSERT_TRUE((*call)->Send(auth.dump()));
  Json ready = read();
  ASSERT_EQ(ready["t"], "ready") << ready.dump() << host_log();  // no pairing code asked
  Json offer = read();
  ASSERT_EQ(offer["t"], "offer") << offer.dump();
  std::string offer_sdp = offer["sdp"];
  EXPECT_NE(offer_sdp.find("typ relay"), std::string::npos) << offer_sdp;
  auto answer = page.Eval(Format("orv.answer(%s, %s)", Json(offer_sdp).dump(), config.dump()));
  ASSERT_TRUE(answer) << answer.error().message();
  std::string answer_sdp = *answer;
  EXPECT_EQ(answer_sdp.find("typ host"), std::string::npos) << answer_sdp;
  ASSERT_TRUE((*call)->Send(Json{{"t", "answer"}, {"sdp", answer_sdp}}.dump()));
  auto up = page.Eval("orv.connected()", 90s);
  ASSERT_TRUE(up) << up.error().message() << "\n" << host_log();
  ASSERT_TRUE(page.Eval(R"(orv.send('ctl', {t: 'sub', mons: [0], audio: true}))"));
  Json frame;
  for (auto until = std::chrono::steady_clock::now() + 60s;;) {
    auto s = page.Eval("orv.sample('mon-0')");
    ASSERT_TRUE(s) << s.error().message();
    frame = *s;
    if (frame.value("frames", 0) > 0) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << frame.dump() << host_log();
    std::this_thread::sleep_for(20ms);
  }
  auto first_frame = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::cout << "relay: /api/connect to the first decoded frame: " << first_frame.count()
            << " ms\n";
  EXPECT_EQ(frame["w"], 640);

  // The viewer's end is a TURN allocation (its only kind of candidate); coturn's other foot
  // reaches the host's own address, so the host's end may be either.
  auto route = page.Eval("orv.route()");
  ASSERT_TRUE(route);
  EXPECT_EQ((*route)["local"], "relay") << route->dump();

  // Sound arrives.
  for (auto until = std::chrono::steady_clock::now() + 30s;;) {
    auto a = page.Eval("orv.audio()");
    ASSERT_TRUE(a);
    if ((*a)["packetsReceived"].get<int>() > 10) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << a->dump();
    std::this_thread::sleep_for(50ms);
  }

  // Input reaches the display: the pointer goes where the viewer moves it.
  Display* dpy = XOpenDisplay(x.display().c_str());
  ASSERT_NE(dpy, nullptr);
  bool moved = false;
  for (int i = 0; i < 300 && !moved; ++i) {
    ASSERT_TRUE(page.Eval(R"(orv.send('mouse', {t: 'mm', m: 0, x: 0.25, y: 0.5}))"));
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    moved = std::abs(rx - 160) <= 1 && std::abs(ry - 240) <= 1;
    if (!moved) std::this_thread::sleep_for(50ms);
  }
  XCloseDisplay(dpy);
  EXPECT_TRUE(moved) << host_log();

  // The session was the account device's, from the address the service saw.
  (*call)->Close();
  std::string log;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       log.find("Phone (127.0.0.1) ended: ") == std::string::npos;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << log << host_log();
    std::this_thread::sleep_for(50ms);
    log = ReadFile(data + "/sessions.log");
  }
}

}  // namespace
}  // namespace orvane::testing
