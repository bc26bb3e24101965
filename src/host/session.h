// host/session.h: one admitted viewer.
//
// Made by the signalling code when a connection starts; listed in Host::sessions once its peer
// connection is built. The identity fields (ID, DeviceID, DeviceName, IP, Email, Guest, Started)
// are written by the connection's task before the session is listed and only read afterwards;
// KBM and Pad may change while it runs and are guarded by pmu; subs and audioOn are guarded by
// the host lock. Writes to the socket come from several tasks and all go through send.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "host/ws_conn.h"
#include "proto/ice_server.h"
#include "proto/signal.h"

namespace orvane::rtc {
class PeerConnection;  // the session's WebRTC connection
class DataChannel;
}
namespace orvane::input {
class Handler;  // applies the session's input events
}

namespace orvane::host {

// What a viewer reached through the relay brings along: the call's STUN/TURN servers.
struct RemoteOptions {
  std::vector<proto::IceServer> ice_servers;
};

inline constexpr auto kSendLimit = std::chrono::seconds(5);

struct Session {
  std::string ID;
  std::string DeviceID;
  std::string DeviceName;
  std::string IP;
  std::string Email;
  bool Guest = false;
  bool KBM = false;
  int Pad = 0;
  std::mutex pmu;  // guards KBM and Pad
  Time Started{};
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<WSConn> ws;
  std::shared_ptr<input::Handler> handler;
  std::set<int> subs;            // watched positions in Mons (host lock)
  bool audioOn = false;          // host lock
  bool closed = false;           // host lock: the session ended and gave back its demand
  std::function<void()> cancel;  // ends the connection's context, and so its signalling loop
  std::mutex sendMu;
  std::once_flag closeOnce;
  std::optional<RemoteOptions> remote;
  // The four data channels (ctl, input, mouse, pad), kept as long as the session.
  std::vector<std::shared_ptr<rtc::DataChannel>> channels;

  // Encodes and writes one message under sendMu, within 5 seconds.
  Result<> send(const Context& ctx, const proto::Msg& m);
  // KBM read under pmu.
  bool canKBM();
  // "view only", "keyboard + mouse", "pad N" or "keyboard + mouse + pad N"; the caller holds pmu
  // where KBM or Pad may change meanwhile.
  std::string permString() const;
};

}  // namespace orvane::host
