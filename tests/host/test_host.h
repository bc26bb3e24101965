// A real Host serving HTTPS on a free loopback port from a temporary data folder, and a viewer
// that speaks the signalling protocol the way the viewers do.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "host/client.h"
#include "host/device_key.h"
#include "host/host.h"
#include "host/verify.h"
#include "support/matchers.h"
#include "support/private_net.h"
#include "support/temp_dir.h"

namespace orvane::testing {

using namespace std::chrono_literals;

// Remembers every list the host hands the banner.
class RecordingNotifier final : public host::Notifier {
 public:
  void Sessions(const std::vector<std::string>& names) override {
    std::lock_guard lock(mu_);
    calls_.push_back(names);
    cv_.notify_all();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  // Waits until more than n lists arrived.
  bool WaitBeyond(size_t n, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() > n; });
  }
  std::vector<std::vector<std::string>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> calls_;
};

class TestHost {
 public:
  // A host with one 1280x720 monitor and no media source, unless told otherwise; its peer
  // connections take the default udp_ports unless given a range.
  explicit TestHost(std::vector<proto::Monitor> mons = {proto::Monitor{0, "DP-1", "Test GPU", 0, 0,
                                                                       0, 0, 1280, 720, 100, true}},
                    std::shared_ptr<capture::Source> src = nullptr,
                    std::shared_ptr<pad::Bus> pads = nullptr,
                    std::array<int, 2> udp_ports = {0, 0}) {
    auto cfg = config::LoadConfig(dir.path());
    EXPECT_THAT(cfg, IsOk());
    host = std::make_shared<host::Host>();
    host->Cfg = std::shared_ptr<config::Config>(std::move(*cfg));
    {
      std::lock_guard lock(*host->Cfg);
      host->Cfg->Name = "Desk";
      host->Cfg->Port = 0;  // any free port; OnListen tells which
      if (udp_ports[0] != 0) host->Cfg->UDPPorts = udp_ports;
    }
    auto id = host::LoadTLS(dir.path(), host::CertRequest{"Desk", {}});
    EXPECT_THAT(id, IsOk());
    tls = *id;
    host->Dir = dir.path();
    host->Mons = std::move(mons);
    host->Src = std::move(src);
    host->Pads = std::move(pads);
    host->CertFP = tls.fingerprint;
    if (auto f = log::OpenFile(dir / "sessions.log", 0)) host->LogFile = *f;
    host->Notify = notifier;
    EXPECT_TRUE(host->Init().has_value());
  }
  ~TestHost() { Stop(); }

  // Serves in the background; the port it listens on.
  int Start() {
    if (!RequirePrivateNetwork()) return 0;
    std::promise<int> listening;
    auto port_future = listening.get_future();
    host->OnListen = [&listening](int p) { listening.set_value(p); };
    serving_ = std::jthread([this] { served = host->Serve(ctx_, tls); });
    auto ready = port_future.wait_for(30s);
    EXPECT_EQ(ready, std::future_status::ready);
    port = ready == std::future_status::ready ? port_future.get() : 0;
    return port;
  }
  void Stop() {
    ctx_.Cancel();
    if (serving_.joinable()) serving_.join();
  }

  std::string HostID() {
    std::lock_guard lock(*host->Cfg);
    return host->Cfg->HostID;
  }
  std::string SessionsLog() { return ReadFile(dir / "sessions.log"); }

  TempDir dir;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<host::Host> host;
  host::TLSIdentity tls;
  int port = 0;
  Result<> served;

 private:
  Context ctx_;
  std::jthread serving_;
};

// One viewer device: its key, and a connection that has read `hello`.
class Viewer {
 public:
  explicit Viewer(int port, WSClient::Options opt = {}) {
    auto c = WSClient::Dial(port, opt);
    EXPECT_THAT(c, IsOk());
    if (!c) return;
    ws = std::move(*c);
    auto h = ws->Read();
    EXPECT_THAT(h, IsOk());
    if (h) hello = *h;
  }

  // Sends `auth` signed over this connection's challenge.
  void Auth(const std::string& name, Json extra = Json::object()) {
    Json m = {
        {"t", "auth"},
        {"key", key.Public()},
        {"sig", key.Sign(host::AuthPayload(hello.value("host_id", ""), hello.value("nonce", "")))},
        {"name", name}};
    m.update(extra);
    ASSERT_TRUE(ws->Send(m).has_value());
  }
  // The next message of the admission conversation; the session's offer and roster updates,
  // which follow `ready` on their own, are kept aside in offers and rosters.
  Json Next() {
    for (;;) {
      auto m = ws->Read();
      EXPECT_THAT(m, IsOk());
      if (!m) return Json{{"t", "<" + m.error().message() + ">"}};
      std::string t = m->value("t", "");
      if (t == "offer") {
        offers.push_back(m->value("sdp", ""));
      } else if (t == "roster") {
        rosters.push_back((*m)["roster"]);
      } else {
        return *m;
      }
    }
  }
  void SendCode(const std::string& code) {
    ASSERT_TRUE(ws->Send({{"t", "code"}, {"code", code}}).has_value());
  }

  DeviceKey key;
  std::unique_ptr<WSClient> ws;
  Json hello;
  std::vector<std::string> offers;
  std::vector<Json> rosters;
};

}  // namespace orvane::testing
