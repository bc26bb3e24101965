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

#include <functional>
#include <memory>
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

  // The router: guard, then the route's handler.
  LocalResponse Handle(LocalRequest& r);

 private:
  std::shared_ptr<Shell> shell();
  // The computer list for one state request.
  std::vector<Computer> computers();
  // The local admin call; until the host control exists, it only tells whether a host is
  // there.
  Result<std::string> localCall(std::string_view method, std::string_view action, const Json& body);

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

  Context run_ctx_;  // the context of Start, also ended when the App goes
  std::jthread serve_thread_;
  std::jthread finder_thread_;
};

}  // namespace orvane::app
