// host/host.h: the one object of a host process.
//
// Built by start-up (hostmain), which fills the public fields, calls Init once on its own
// thread, starts the background loops and then Serve. From then on every request, connection
// and data channel works on the Host from its own task; the fields set at start are read-only
// afterwards. The Host wires its parts together and keeps the entry points callers use; each
// part lives in files named after it:
//   session_registry.*      the live sessions under the host lock, gamepad slots, the roster,
//                           EndAll and kickDevice (snapshots, then calls out)
//   media.*, stream.*       the codec, the two engines and the shared streams (Init, VideoCap)
//   admission*.cpp          the signalling connection: greeting, device check, pairing, guests
//   peer_session.cpp        a session's peer connection and its single end
//   control_channel.cpp     the data channels' messages: ctl, input, pad
//   admin_routes.*          the local admin API's routes
//   account_link.cpp        the sign-in service: sign-in, synchronisation, guests' check
//   launcher*               the launcher files of GET /api/launcher
//   routes.*, server*       the route table and the HTTPS server
// Lock order (Overview): the host lock (inside SessionRegistry) before a session's pmu, the
// configuration lock or a stream's lock, never the other way round; encoders are started and
// stopped only with no lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/background.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "capture/encoders.h"
#include "capture/source.h"
#include "config/config.h"
#include "host/address_gate.h"
#include "host/discovery.h"
#include "host/http.h"
#include "host/identity.h"
#include "host/media.h"
#include "host/notifier.h"
#include "host/pairing.h"
#include "host/routes.h"
#include "host/session.h"
#include "host/session_registry.h"
#include "host/support.h"
#include "host/ws_conn.h"
#include "input/injector.h"
#include "pad/bus.h"
#include "pad/slots.h"
#include "proto/channels.h"
#include "proto/device.h"
#include "proto/monitor.h"
#include "proto/signal.h"

namespace orvane::host {

// Process-wide values of the host module, set by start-up.
// The restart hook: set only under the service; ends the process with status 3.
void SetRestartHook(std::function<void()> hook);
std::function<void()> GetRestartHook();
// The lister of usable encoders (the capture module's Available).
void SetEncoderLister(std::function<capture::EncoderMap()> lister);
// The host's `encoders` view: codec → encoder families, probed once in the background by the
// lister; empty until that has finished, or while no lister is installed. Never waits.
capture::EncoderMap ListEncoders();
// Waits for a probe of the encoder table that is still running (start-up calls it before the
// program ends).
void WaitEncoders();

class QualityGate;
class PersonCheck;

class Host {
 public:
  Host();
  ~Host();  // in host.cpp, where QualityGate is complete
  std::shared_ptr<config::Config> Cfg;
  std::string Dir;
  std::vector<proto::Monitor> Mons;
  std::shared_ptr<input::Injector> Inj;
  std::shared_ptr<capture::Source> Src;
  std::shared_ptr<Notifier> Notify;
  // Who may use the host controls besides the loopback rule (host/person.h); Init makes the
  // platform's check when none was given.
  std::shared_ptr<PersonCheck> Person;
  std::string CertFP;
  std::string SPKI;
  std::shared_ptr<log::File> LogFile;  // sessions.log; none when it could not be opened
  std::shared_ptr<pad::Bus> Pads;
  std::function<void()> OpenControls;  // opens the host controls page; none under the service
  std::function<bool(const std::string& codec)> CodecOK;

  // ---- media: the video codec, the two WebRTC engines and the shared streams ----
  // Set by start-up: true when the H.264 encoder that will run sends High profile (a hardware
  // encoder); none or false for the software encoder, which sends Constrained Baseline.
  std::function<bool()> H264High;
  // The video capability for the configured codec, evaluated afresh on every call.
  rtc::Capability VideoCap();
  // A configured engine over the udp_ports range: the local one, or with remote the relay one.
  Result<std::shared_ptr<rtc::Engine>> newAPI(const rtc::Capability& cap, bool remote);
  // Made by Init and read-only afterwards.
  Media media;

  // Fills empty fields with their defaults and makes what every session shares.
  Result<> Init();

  // Background loops; each runs until ctx is cancelled.
  void Discovery(const Context& ctx);
  void AccountLoop(const Context& ctx);
  void RelayLoop(const Context& ctx);

  // Serves HTTPS until ctx is cancelled (no error) or the listener fails (that error).
  // Listens on every interface, IPv4 and IPv6, on the configured port (port 0 in the
  // configuration: a free port, for tests). When ctx ends, the live sessions are ended with
  // "host stopped" before the connections are closed and their tasks joined.
  Result<> Serve(const Context& ctx, const TLSIdentity& tls);

  // Ends every live session with the reason and cancels a running pairing.
  void EndAll(const std::string& reason);

  // ---- HTTPS server, signalling and pairing --------------------------------------------------
  // Threads: each handler call runs on its own thread owned by the server (for /ws the whole
  // signalling conversation); connections and socket I/O run on the server's I/O thread pool.

  Pairing Pair;
  // The "asks to pair" line: one per address per minute (the pairing delays make it rarer still
  // for a device that keeps failing).
  AddressGate PairAsks{std::chrono::minutes(1)};
  // Attended admission: when set, every viewer that passed the signature check is asked about
  // (with the admission window's context, its name and device id) instead of the other ways in.
  // Only the support program sets it (its user answers); the answer may let the viewer only
  // watch: keyboard, mouse and gamepad stay off then.
  enum class Attended { kRefuse, kAllow, kViewOnly };
  std::function<Attended(const Context& ctx, const std::string& name, const std::string& id)>
      AskAccept;
  // Told the port once Serve listens (tests that configure port 0 learn the port here).
  std::function<void(int port)> OnListen;

  // The live sessions; holds the host lock.
  SessionRegistry registry;

  // The route table behind the network filter.
  HTTPHandler Handler();
  // GET /ws: the signalling WebSocket.
  Response serveWS(Request& r);
  // One viewer's whole conversation; returns when it ends. ip is the peer's address as text.
  void handleConn(const Context& ctx, std::shared_ptr<WSConn> ws, const std::string& ip,
                  std::optional<RemoteOptions> remote);
  // GET /api/admin/state.
  Json adminState();

  // Writes public/host-info.json when its content changed; failures wait for the next call.
  void writePublicInfo();
  // The last 300 lines of sessions.log, oldest first; empty when it cannot be read.
  std::vector<std::string> sessionLog();

  // Trusted devices: paired first, then those of the account. Both take the configuration lock.
  std::pair<proto::Device, bool> trusted(const std::string& key);
  std::pair<proto::Device, bool> trustedNoLock(const std::string& id);
  // Appends a paired device and saves host.json (a failed save is not reported).
  proto::Device addPaired(const std::string& key, const std::string& name);
  // Ends every session of that device with "device removed on the host".
  void kickDevice(const std::string& id);

  // The banner's list: live sessions' device names in order, pending joins, a running pairing.
  std::vector<std::string> names();
  // The lowest gamepad slot 1-4 that no live session holds, 0 when all are taken.
  int freePad();
  // Whether virtual gamepads can be plugged in (a driver is there).
  bool padsReady() const { return Pads && Pads->Ready(); }

  // Builds the admitted session's peer connection, lists it and sends `ready` and `offer`.
  // Until the WebRTC session layer exists it lists the session and sends `ready` only.
  Result<> startPeer(const Context& ctx, const std::shared_ptr<Session>& s);
  // Applies the viewer's answer to the session's peer connection.
  Result<> setAnswer(const std::shared_ptr<Session>& s, const std::string& sdp);
  // Ends a session once: unlists it, sends `bye` with the reason, cancels its connection and
  // logs the end. Safe from any task, any number of times.
  void endSession(const std::shared_ptr<Session>& s, const std::string& reason);
  // Sends every session the list of everyone connected.
  void broadcastRoster();
  // ---- The data channels (control_channel.cpp) -----------------------------------------------
  // Threads: each channel of a session calls in on its own strand, one message at a time, so
  // the control channel never waits behind input; no lock is held while calling in. Input is
  // only decoded and queued here (the session's input::Feed applies it).
  // A message on one of the channels of proto/channels.h, passed on by its route.
  void onChannel(const std::shared_ptr<Session>& s, const proto::ChannelSpec& spec,
                 rtc::DataChannel& channel, std::string_view data);
  // The ctl channel's handler: key, sub, ping, quality and release; anything else is ignored.
  void onCtl(const std::shared_ptr<Session>& s, rtc::DataChannel& channel, std::string_view data);
  // The pad channel's handler: the state goes to the session's virtual gamepad.
  void onPad(Session& s, std::string_view data);
  // Applies setting changes with their validation and saves host.json; a refused value gives
  // an error of kind kHTTPError with its message, values accepted before it stay.
  Result<> applySettings(const Json& change);
  // The same validation as applySettings, changing nothing.
  Result<> checkSettings(const Json& change);
  // The control channel's `quality` changes, applied at most once per second and restarting
  // the encoders at most once per 3 s (host/quality.h). Made by Init; its timer thread is joined
  // when the Host goes, before the media it restarts.
  std::unique_ptr<QualityGate> quality;
  pad::ErrorOnce padErrors;  // the first gamepad error of the process is logged, no others
  // -------------------------------------------------------------------------------------------

  // ---- Guests (admission_guest.cpp) ---------------------------------------------------------
  // Guest admission through an invite: true when approved (the session's name, e-mail and
  // permissions are then set); false when refused, after every message owed was sent. The
  // guest waits at most JoinWait for the owner's decision.
  bool guestJoin(const Context& ctx, const std::shared_ptr<Session>& s, const std::string& name,
                 const proto::Msg& auth);
  std::chrono::milliseconds JoinWait = std::chrono::seconds(120);
  // The admin API's guest actions: approve, deny, perm, invite and uninvite. Refusals have kind
  // kHTTPError; a failed save of host.json is an error of another kind (the change stays).
  Result<Json> guestAction(const std::string& action, const Json& body);
  // The valid invite whose token this is.
  std::optional<proto::Invite> findInvite(const std::string& token);
  // The admin state's `invites` (valid ones, stored order) and `joins` (oldest first).
  Json inviteList();
  Json joinList();
  // The host's LAN addresses for invite links, "192.168." first; none: lanIPStrings().
  std::function<std::vector<std::string>()> LanIPs;
  // -------------------------------------------------------------------------------------------
  // GET /api/launcher (launcher.cpp): a launcher file, or 400 for an unknown kind and 500
  // without a certificate key hash or a LAN address.
  Response serveLauncher(Request& r);
  // ---- Remote support (support_routes.cpp, host/support.h) ------------------------------------
  // GET /support/hub?token=: a person's support program waits here until a viewer takes it.
  Response serveSupportHub(Request& r);
  // GET /support/connect?id=: the owner's viewer, joined to that waiting person.
  Response serveSupportConnect(Request& r);
  // GET /api/support: the waiting people, for the owner only (401 with a challenge otherwise).
  Response serveSupportList(Request& r);
  // Whether r comes from the owner: the person at this PC, or a trusted device that signed a
  // challenge of GET /api/support (headers X-Orvane-Key, X-Orvane-Sig, X-Orvane-Nonce).
  bool supportOwner(const Request& r);
  // The admin actions supportpkg (the package, keys in order) and supportrevoke. Refusals have
  // kind kHTTPError; a failed save of host.json is an error of another kind.
  Result<OrderedJson> supportAction(const std::string& action, const Json& body);
  Json supportList();    // `id`, `name`, `since` of each waiting person, by name
  Json supportTokens();  // `id`, `name`, `created` of each package, stored order
  std::optional<proto::SupportToken> findSupportToken(const std::string& token);
  // The waiting people's pings every 20 s run on this clock; a viewer waits at most
  // SupportViewerWait for its session.
  Clock* SupportClock = &SystemClock();
  std::chrono::milliseconds SupportViewerWait = kSupportViewerLimit;
  // -------------------------------------------------------------------------------------------
  // GET /api/lan: the hosts heard on the network (host.cpp).
  Response serveLAN(Request& r);
  // The /acct/ proxy to the sign-in service (account_proxy.cpp).
  Response serveAccount(Request& r);
  // ---- The account link (account_link.cpp) --------------------------------------------------
  // Whether the sign-in service may be used: in local-only mode its name must resolve only to
  // loopback or private addresses.
  bool accountAllowed();
  // Starts signing this host in with the (trimmed) e-mail; the confirmation wait runs in the
  // background.
  Result<> HostSignIn(const std::string& email);
  // Stores the account's e-mail and token under the configuration lock and saves host.json.
  Result<> SetAccount(const std::string& email, const std::string& token);
  // Forgets the account here (e-mail, token, account-trusted devices), saves, and ends the
  // sessions of devices that are no longer trusted.
  Result<> SignOut();
  // One synchronisation cycle with the sign-in service.
  void accountSync(const Context& ctx);
  // A guest's account check: the e-mail and device key the service knows for the token.
  struct AccountWho {
    std::string email;
    std::string key;
  };
  Result<AccountWho> whoami(const Context& ctx, const std::string& token);
  // The background wait for a sign-in's mailed confirmation.
  void awaitConfirmation(const Context& ctx, const std::string& service, const std::string& wait,
                         const std::string& secret);
  // Ends the sessions of devices of was_trusted that are trusted no more (neither paired nor
  // through the account) with "device signed out". Guests and support callers stay.
  void endNoLongerTrusted(const std::set<std::string>& was_trusted);
  // The service refused the host's token: its devices are trusted no more (logged once until
  // the token works again).
  void forgetAccountDevices(const Error& why);
  // The service address from the configuration and whether it may be used now.
  std::pair<std::string, bool> accountService();
  // The account link's intervals; tests shorten them before the loops start.
  struct AccountTimes {
    std::chrono::milliseconds sync{30000};       // between synchronisation cycles
    std::chrono::milliseconds confirm{5000};     // between looks at a pending sign-in
    int confirm_attempts = 360;                  // looks before a pending sign-in is given up
    std::chrono::milliseconds conditions{3000};  // between looks at the relay's conditions
  };
  AccountTimes accountTimes;
  // ---- The relay link (relay_link.cpp) ------------------------------------------------------
  // One link to the service, from dial to its end: the reading error.
  Result<> relayOnce(const Context& ctx, const std::string& service, const std::string& token);
  // Serves one relayed call on its own WebSocket; returns when its conversation ends.
  void answerCall(const Context& ctx, const std::string& service, const std::string& token,
                  const std::string& id, const std::string& from, const std::string& ip);
  // The account's STUN/TURN servers for one call.
  Result<std::vector<proto::IceServer>> fetchICE(const Context& ctx, const std::string& service,
                                                 const std::string& token);
  // Relayed calls being served now.
  int relayedCalls();
  // The account link's own state (account_state.h), made on first use.
  struct AccountLink;
  AccountLink& accountLink();
  // -------------------------------------------------------------------------------------------

  // ---- The local admin API (admin_routes.cpp) ------------------------------------------------
  // Its routes, every one behind the local-only guard; Handler puts them into the table. The
  // admin module adds its handlers here.
  std::vector<Route> adminRoutes();
  Response adminAction(Request& r, const std::string& action);
  // The restart action: ends the sessions and calls the restart hook 300 ms later.
  Result<> restart();
  // -------------------------------------------------------------------------------------------

  // Formats a session event, logs it and appends it to sessions.log.
  template <class... Args>
  void logf(std::string_view format, const Args&... args) {
    writeSessionLine(Format(format, args...));
  }

 private:
  void writeSessionLine(const std::string& message);
  std::string hostID();
  Result<Json> createInvite(const std::string& note);
  Result<> setToken(const Json& body);

  std::shared_ptr<SupportHub> hub_ = std::make_shared<SupportHub>();
  std::shared_ptr<OwnerChallenges> ownerNonces_ = std::make_shared<OwnerChallenges>();
  lanList lan;                      // hosts heard on the network; GET /api/lan answers lan.JSON()
  std::atomic<int> listenPort_{0};  // the HTTPS port Serve listens on, once it does
  // The account link's state; its tasks are joined when it goes, after the jobs below.
  std::once_flag account_once_;
  std::shared_ptr<AccountLink> account_;
  // Jobs started and not waited for (opening the controls page, the delayed restart, an account
  // synchronisation); the last members, so that they are joined before anything they use goes.
  // jobsCtx_ is theirs: the Host's destructor cancels it before they are joined.
  Context jobsCtx_;
  Background background_;
};

}  // namespace orvane::host
