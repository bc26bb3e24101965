// Networks for a relayed viewer, shared by its end-to-end test and its benchmark.
//
// Three networks that share no route: the viewer's (na, headless Chromium in a namespace of its
// own), the host's (nb, the real orvane-remote program on a virtual display with its own sound
// server), and between them the caller's own namespace, which holds the sign-in service (in
// this process) and coturn, with one foot in each network.
//
// Both the host and the viewer's device are signed in to one account. The caller must run in a
// network namespace of its own (tests/support/private-net): the lab adds interfaces to it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/fixture.h"
#include "e2e/page_browser.h"
#include "host/device_key.h"
#include "support/child.h"
#include "support/coturn.h"
#include "support/free_port.h"
#include "support/host_process.h"
#include "support/netns.h"
#include "support/pulse.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace orvane::testing::relay {

using namespace std::chrono_literals;

inline constexpr char kSecret[] = "relay-viewer-secret";
inline constexpr char kEmail[] = "owner@example.org";

// Runs ip with args; empty, or what it said when it failed.
inline std::string IP(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv);
  if (c.Wait(30s) == 0) return "";
  return "ip failed: " + c.Output();
}

// Headless Chromium with one page in a namespace, driven through page_driver.mjs.
class Page {
 public:
  Page(const TempDir& dir, const NetLab& lab, const std::string& ns)
      : browser_(dir, [&](std::vector<std::string> argv) { return lab.In(ns, std::move(argv)); }) {}
  bool Start() { return browser_.Start(); }
  std::string Output() { return browser_.Output(); }

  Result<Json> Command(Json cmd, std::chrono::seconds limit = 60s) {
    return browser_.Run(std::move(cmd), limit);
  }
  Result<Json> Eval(const std::string& js, std::chrono::seconds limit = 60s) {
    return Command({{"js", js}}, limit);
  }
  // Polls expr until its value has frames > 0; the last value.
  Result<Json> FirstFrame(const std::string& stream, std::chrono::seconds limit = 60s) {
    Json v;
    for (auto until = std::chrono::steady_clock::now() + limit;;) {
      auto s = Eval(Format("orv.sample(%q)", stream));
      if (!s) return s;
      v = *s;
      if (v.value("frames", 0) > 0) return v;
      if (std::chrono::steady_clock::now() > until) return Fail("no frame: " + v.dump());
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  PageBrowser browser_;
};

class Lab {
 public:
  // With dead_end, the host's namespace also has a second interface with a private address that
  // leads nowhere (no route to the relay or the viewer), as a VPN or a virtual machine's network
  // gives a PC. Set before Start.
  explicit Lab(bool with_dead_end = false) : dead_end(with_dead_end) {}
  static constexpr char kDeadEnd[] = "10.77.0.5";

  // Builds the networks, starts coturn, the service and the host; empty, or what failed.
  std::string Start() {
    if (ProgramPath("node").empty()) return "node is needed";
    if (!std::filesystem::exists(ORVANE_SOURCE_DIR "/tests/e2e/node_modules/playwright-core"))
      return "run scripts/setup (playwright-core)";
    if (!net.ok()) return net.error();
    viewer_ns = net.Machine("viewer", {{"na", "203.0.113.10/25"}}, "eth0");
    host_ns = net.Machine("host", {{"nb", "203.0.113.140/25"}}, "eth0");
    if (viewer_ns.empty() || host_ns.empty()) return net.error();
    if (dead_end) {
      // A pair whose other end is in the same namespace: up, addressed, and no way out.
      for (const auto& step : std::vector<std::vector<std::string>>{
               {"-n", host_ns, "link", "add", "priv0", "type", "veth", "peer", "name", "priv1"},
               {"-n", host_ns, "link", "set", "priv1", "up"},
               {"-n", host_ns, "addr", "add", std::string(kDeadEnd) + "/24", "dev", "priv0"},
               {"-n", host_ns, "link", "set", "priv0", "up"}}) {
        if (auto e = IP(step); !e.empty()) return e;
      }
    }
    std::string sw = viewer_ns.substr(0, viewer_ns.rfind('-')) + "-sw";
    for (auto [dev, bridge, addr] : {std::tuple{"rly0", "na", "203.0.113.1/25"},
                                     std::tuple{"rly1", "nb", "203.0.113.129/25"}}) {
      std::string outer = std::string(dev) + "o";
      for (const auto& step : std::vector<std::vector<std::string>>{
               {"link", "add", dev, "type", "veth", "peer", "name", outer, "netns", sw},
               {"-n", sw, "link", "set", outer, "master", bridge},
               {"-n", sw, "link", "set", outer, "up"},
               {"addr", "add", addr, "dev", dev},
               {"link", "set", dev, "up"}}) {
        if (auto e = IP(step); !e.empty()) return e;
      }
    }

    int turn_port = FreePort();
    coturn = std::make_unique<Child>(
        CoturnCommand(dir, kSecret, turn_port, {"203.0.113.1", "203.0.113.129"}));
    if (!coturn->WaitForOutput("SQLite DB connection success", 30s))
      return "coturn: " + coturn->Output();
    account::ServiceOptions opt;
    opt.ice.turn = {Format("turn:203.0.113.1:%d?transport=udp", turn_port),
                    Format("turn:203.0.113.129:%d?transport=udp", turn_port)};
    opt.ice.secret = kSecret;
    svc = std::make_unique<acct::Service>(opt, Now(), "0.0.0.0");
    if (!svc->ok()) return svc->error();

    viewer_token = svc->SignIn("viewer", kEmail, "Phone", device.Public());
    if (viewer_token.empty()) return "viewer sign-in failed";
    host_key = acct::HostKey();
    host_token = svc->SignIn("host", kEmail, "Den", host_key);
    if (host_token.empty()) return "host sign-in failed";
    auto host_dev = svc->store().DeviceByToken(hashToken(host_token));
    if (!host_dev || !*host_dev) return "the host is not in the store";
    host_id = (*host_dev)->id;

    if (!x.ok()) return "Xvfb did not start";
    if (!pulse.ok()) return "pulseaudio: " + pulse.Log();
    tone = pulse.PlayTone(440, 600s);
    return StartHost(true);
  }

  // (Re)starts the host, signed in or not; waits for the link and the trusted list when it is.
  std::string StartHost(bool signed_in) {
    host.reset();
    std::string data = Data();
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    host_port = FreePort();
    Json cfg = {{"name", "Den"},
                {"port", host_port},
                {"mode", "remote"},
                {"account_url", Format("http://203.0.113.129:%d", svc->port())}};
    if (signed_in) {
      cfg["account_email"] = kEmail;
      cfg["account_token"] = host_token;
      cfg["account_key"] = host_key;
    }
    WriteFile(data + "/host.json", cfg.dump());
    auto env = pulse.Env();
    env.push_back(x.env());
    host = std::make_unique<Child>(net.In(host_ns, {kHostBinary, "host", "--data", data}), env);
    if (!host->WaitForOutput("panic hotkey: ", 30s)) return "host: " + host->Output();
    if (!signed_in) return "";
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !svc->service().hub().Linked(host_id);) {
      if (std::chrono::steady_clock::now() > until) return "no link: " + host->Output();
      std::this_thread::sleep_for(20ms);
    }
    for (auto until = std::chrono::steady_clock::now() + 60s;;) {
      auto saved = json::Parse(ReadFile(data + "/host.json"));
      if (saved && (*saved)["account_trusted"].is_array() && !(*saved)["account_trusted"].empty())
        return "";
      if (std::chrono::steady_clock::now() > until) return "no trusted list: " + host->Output();
      std::this_thread::sleep_for(50ms);
    }
  }

  std::string Data() const { return dir / "data"; }
  std::string HostLog() { return host ? host->Output() : ""; }
  // What the viewer's page is given for a relayed call: relay candidates only.
  Json RelayConfig() {
    auto ice = svc->Get("/api/ice", viewer_token);
    Json servers = ice && ice->status == 200 ? ice->Parsed()["servers"] : Json::array();
    return {{"iceTransportPolicy", "relay"}, {"iceServers", servers}};
  }

  // One relayed call carried for the page: dial, hello, auth, ready, offer, answer. The call's
  // socket, or an error with what went wrong.
  Result<std::unique_ptr<acct::WS>> Call(Page& page) {
    auto call = acct::WS::Dial(svc->port(), "/api/connect?host=" + host_id, viewer_token);
    if (!call) return Fail(call.error());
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
    if (hello["t"] != "hello") return Fail("hello: " + hello.dump());
    Json auth = {{"t", "auth"},
                 {"key", device.Public()},
                 {"sig", device.Sign("orvane-remote-auth:" + hello["host_id"].get<std::string>() +
                                     ":" + hello["nonce"].get<std::string>())},
                 {"name", "Phone"}};
    if (!(*call)->Send(auth.dump())) return Fail("send auth");
    Json ready = read();
    if (ready["t"] != "ready") return Fail("ready: " + ready.dump());  // no pairing code asked
    Json offer = read();
    if (offer["t"] != "offer") return Fail("offer: " + offer.dump());
    offer_sdp = offer["sdp"];
    auto answer =
        page.Eval(Format("orv.answer(%s, %s)", Json(offer_sdp).dump(), RelayConfig().dump()));
    if (!answer) return Fail(answer.error());
    answer_sdp = *answer;
    if (!(*call)->Send(Json{{"t", "answer"}, {"sdp", answer_sdp}}.dump()))
      return Fail("send answer");
    auto up = page.Eval("orv.connected()", 90s);
    if (!up) return Fail(up.error());
    return std::move(*call);
  }

  bool dead_end = false;
  TempDir dir;
  NetLab net{{"na", "nb"}};
  std::string viewer_ns, host_ns;
  std::unique_ptr<Child> coturn;
  std::unique_ptr<acct::Service> svc;
  DeviceKey device;
  std::string viewer_token, host_key, host_token, host_id;
  Xvfb x{"640x480x24"};
  PulseDaemon pulse{"sink_name=out format=float32le rate=48000 channels=2"};
  std::unique_ptr<Child> tone;
  std::unique_ptr<Child> host;
  int host_port = 0;
  std::string offer_sdp, answer_sdp;
};

}  // namespace orvane::testing::relay
