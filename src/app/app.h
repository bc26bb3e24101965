// app/app.h: the viewer application's core, as its window and its tests see it.
//
// App serves the window's page and API on 127.0.0.1 behind a key drawn at every start, runs the
// LAN finder (whose sightings it remembers in the store) and bridges the window's streams to
// hosts. Start launches its background tasks on threads the App owns; they end when the context
// given to Start ends or the App is destroyed, whose destructor joins them. Requests are served
// concurrently, each on a thread of the local server. App's lock guards only the fields marked
// below; it is never held across a network call or while the store's lock is wanted (handlers read
// the store first).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/computers.h"
#include "app/dialer.h"
#include "app/finder.h"
#include "app/local_server.h"
#include "app/store.h"
#include "base/background.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace orvane::app {

// The window as the core sees it. Called from background tasks and request threads: the window
// hands the calls over to its own thread.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual void Notify(const std::string& title, const std::string& text) = 0;
  virtual void Quit() = 0;
  virtual void Show() = 0;
  virtual void Window(const std::string& mode) = 0;
};

// The shell until the window attaches itself: does nothing.
class nopShell final : public Shell {
 public:
  void Notify(const std::string&, const std::string&) override {}
  void Quit() override {}
  void Show() override {}
  void Window(const std::string&) override {}
};

// The host on this PC as the last poll saw it.
struct LocalState {
  bool running = false;
  std::string info;  // the admin state's JSON object as text; empty when none
};

inline constexpr std::string_view kVersion = "1.0.0";
// The eighteen actions the window may pass to the host on this PC.
inline constexpr std::string_view kLocalActions[] = {
    "approve", "deny",       "perm",          "invite", "uninvite", "kick",
    "endall",  "cancelpair", "forget",        "pause",  "resume",   "settings",
    "restart", "supportpkg", "supportrevoke", "share",  "unshare",  "log"};
inline constexpr std::string_view kNotHosting = "Orvane Remote is not hosting on this PC";
inline constexpr std::string_view kHostSilent = "the host on this PC does not answer";

// Where the host on this PC publishes its port and fingerprint: the newest
// public/host-info.json of the folders (the earlier folder on equal times). None when there is
// no such file, or the newest one cannot be read or has port 0.
struct LocalHost {
  int port = 0;
  std::string fingerprint;
};
std::optional<LocalHost> FindLocalHost(const std::vector<std::string>& host_dirs);

// How often and how long the background work waits. The defaults are the application's; tests
// shorten them before Start.
struct Timing {
  std::chrono::milliseconds signin_poll{4000};  // between two questions of a sign-in wait
  int signin_polls = 450;                       // then the mailed link counts as expired
  std::chrono::milliseconds account_every{10000};
  std::chrono::milliseconds local_every{2000};
  std::chrono::milliseconds account_limit{15000};  // one request to the sign-in service
  std::chrono::milliseconds local_limit{8000};     // one call to the host on this PC
  // Off only for tests that play the account's computers themselves (SetAccountComputers).
  bool account_loop = true;
};

// The texts of the account client that the window shows.
inline constexpr std::string_view kLocalOnlyText = "Local-only mode is on (Settings → Network)";
inline constexpr std::string_view kServiceUnreachable = "the sign-in service can't be reached";
inline constexpr std::string_view kEnrollFailed = "This PC could not be added to your account: ";
inline constexpr std::string_view kSigninExpired = "The sign-in mail expired. Try again.";
inline constexpr std::string_view kSigninDenied = "The sign-in was blocked from the email.";
inline constexpr std::string_view kJoinAlert =
    "Someone wants to connect to this PC: Allow or Deny in Orvane Remote.";
inline constexpr std::string_view kPairAlert =
    "A device wants to pair with this PC. The code is in the Orvane Remote window.";

// A sign-in that waits for its mailed link, or that failed. tag tells one attempt from the next
// of the same address, so that a replaced wait ends without touching the state.
struct signinState {
  std::string email;
  std::string status;  // "pending" or "error"
  std::string error;
  uint64_t tag = 0;
};

// The host on this PC is signed in to another account than this device: moving it waits for the
// person's answer to the question.
struct hostMove {
  std::string from;  // the host's account
  std::string to;    // this device's
  std::string Question() const;
};

// The account's computers from a /api/me answer (keys without regard to case).
std::vector<acctComputer> DecodeAcctComputers(const Json& me);

// Whether an AccountURL may be stored: https, or http to this PC or a private network; with a
// host. The error is the refusal text.
Result<> CheckAccountURL(std::string_view url);

class App {
 public:
  App(std::shared_ptr<Store> store, std::vector<std::string> host_dirs,
      std::shared_ptr<Dialer> dialer);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Listens, starts the server and the finder, and returns the start address
  // "http://127.0.0.1:PORT/?k=KEY". A listen error is returned and nothing is started.
  Result<std::string> Start(const Context& ctx);

  void SetShell(std::shared_ptr<Shell> shell);
  // The listening address "127.0.0.1:PORT" (after Start).
  const std::string& addr() const { return addr_; }
  // The finder whose sightings the computer list shows.
  finder& lan() { return lan_; }
  // The account's computers of the last refresh (the account client sets them).
  void SetAccountComputers(std::vector<acctComputer> list);

  // Called from the local poll's thread after every poll (the window hands it to its own).
  void SetOnLocal(std::function<void(const LocalState&)> fn);

  // The router: guard, then the route's handler.
  LocalResponse Handle(LocalRequest& r);

  // Set before Start.
  Timing timing;

 private:
  std::shared_ptr<Shell> shell();
  // The computer list for one state request.
  std::vector<Computer> computers();
  // The admin API of the host on this PC (app/local_host.cpp): GET reads its state, POST
  // performs action with body as JSON.
  Result<std::string> localCall(std::string_view method, std::string_view action, const Json& body);
  void localLoop(const Context& ctx);
  LocalState pollLocal();
  void alertJoins(const LocalState& state);

  // The account client (app/account.cpp).
  Result<std::string> acctSend(const Context& ctx, std::string_view method, std::string_view path,
                               const std::string& token, const Json* body);
  Result<> acctDo(const Context& ctx, std::string_view method, std::string_view path,
                  const std::string& token, const Json* body, Json* out);
  void signedIn(const std::string& email, const std::string& token);
  void waitSignin(std::string email, std::string wait, std::string secret, uint64_t tag);
  // Enrols the host on this PC; a host of another account only when move is set.
  Result<> enrollLocalHost(bool move);
  void accountLoop(const Context& ctx);
  void refreshAccount(const Context& ctx);
  void setAcctErr(std::string text);
  LocalResponse signin(const LocalRequest& r);
  LocalResponse signout();
  LocalResponse acctMe();
  LocalResponse acctRevoke(const LocalRequest& r);
  LocalResponse moveHost(const LocalRequest& r);

  bool fromWindow(const LocalRequest& r) const;
  LocalResponse root(const LocalRequest& r);
  LocalResponse state();
  LocalResponse settings(const LocalRequest& r);
  LocalResponse window(const LocalRequest& r);
  LocalResponse wake(const LocalRequest& r);
  LocalResponse forget(const LocalRequest& r);
  LocalResponse localState();
  LocalResponse localAction(const LocalRequest& r, std::string_view action);
  LocalResponse stream(LocalRequest& r);
  // Dials the entry's host; the relay's ICE servers (as JSON text) into servers.
  Result<std::shared_ptr<WS>> dialHost(const Context& ctx, const Computer& c, std::string& servers);
  Result<std::shared_ptr<WS>> dialRelay(const Context& ctx, const Computer& c,
                                        std::string& servers);

  std::shared_ptr<Store> store_;
  std::vector<std::string> host_dirs_;
  std::shared_ptr<Dialer> dialer_;
  std::string secret_;
  std::string addr_;
  finder lan_;
  std::unique_ptr<LocalServer> server_;

  Mutex mu_;
  std::shared_ptr<Shell> shell_ GUARDED_BY(mu_);
  std::vector<acctComputer> acct_cache_ GUARDED_BY(mu_);
  std::string acct_err_ GUARDED_BY(mu_);
  LocalState local_ GUARDED_BY(mu_);
  std::optional<signinState> signin_ GUARDED_BY(mu_);
  uint64_t signin_tag_ GUARDED_BY(mu_) = 0;
  std::optional<hostMove> host_move_ GUARDED_BY(mu_);
  std::set<std::string> alerts_ GUARDED_BY(mu_);
  std::function<void(const LocalState&)> on_local_ GUARDED_BY(mu_);

  // Jobs started and not waited for (sign-in, enrolment, account refreshes).
  Background jobs_;

  Context run_ctx_;  // the context of Start, also ended when the App goes
  std::jthread serve_thread_;
  std::jthread finder_thread_;
  std::jthread local_thread_;
  std::jthread account_thread_;
};

}  // namespace orvane::app
