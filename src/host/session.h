// host/session.h: one admitted viewer.
//
// Made by the admission code when a connection starts (owned by that connection's task, shared
// with the data-channel strands and the registry); listed in the SessionRegistry once its peer
// connection is built. The identity fields (ID, DeviceID, DeviceName, IP, Email, Guest, Started)
// are written by the connection's task before the session is listed and only read afterwards;
// KBM and Pad may change while it runs and are guarded by pmu; what it watches is kept by the
// registry under the host lock. Writes to the socket come from several tasks and all go
// through send.
#pragma once

#include <atomic>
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
#include "base/mutex.h"
#include "host/ws_conn.h"
#include "proto/ice_server.h"
#include "proto/signal.h"

namespace orvane::rtc {
class PeerConnection;  // the session's WebRTC connection
class DataChannel;
}  // namespace orvane::rtc
namespace orvane::input {
class Handler;  // applies the session's input events
class Feed;     // the bounded queue in front of the handler, with its own thread
}  // namespace orvane::input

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
  // Admitted to watch only (attended admission's answer): no keyboard, mouse or gamepad slot.
  bool ViewOnly = false;
  Mutex pmu;  // after the host lock, never before it
  bool KBM GUARDED_BY(pmu) = false;
  int Pad GUARDED_BY(pmu) = 0;
  Time Started{};
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<WSConn> ws;
  std::shared_ptr<input::Handler> handler;
  // What the input channels deliver goes through feed to handler; closed by the session's end.
  std::shared_ptr<input::Feed> feed;
  // Set when input was dropped for want of keyboard and mouse rights and the log said so; a
  // change of rights clears it, so the log says it once per change, not once per key.
  std::atomic<bool> inputRefusalLogged{false};
  std::function<void()> cancel;  // ends the connection's context, and so its signalling loop
  std::mutex sendMu;
  std::once_flag closeOnce;
  std::optional<RemoteOptions> remote;
  // The four data channels (ctl, input, mouse, pad), kept as long as the session.
  std::vector<std::shared_ptr<rtc::DataChannel>> channels;

  // Encodes and writes one message under sendMu, within 5 seconds.
  Result<> send(const Context& ctx, const proto::Msg& m);
  // KBM read under pmu.
  bool canKBM() EXCLUDES(pmu);
  // "view only", "keyboard + mouse", "pad N" or "keyboard + mouse + pad N".
  std::string permString() const REQUIRES(pmu);
};

}  // namespace orvane::host
