// The host's link to its account at the sign-in service: sign-in with the mailed confirmation,
// the synchronisation cycle (heartbeat and trusted devices) and the guests' account check.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/crypto.h"
#include "base/strings.h"
#include "host/account_state.h"
#include "host/discovery.h"
#include "host/service_wire.h"

namespace orvane::host {
namespace {

std::vector<std::pair<std::string, std::string>> TokenHeaders(const std::string& token) {
  return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
}

// A request of the synchronisation cycle: status 200 is the answer, anything else the error
// "path: status"; a 401 has the kind kTokenRefused.
Result<ServiceAnswer> TokenCall(ServiceClient& client, const Context& ctx,
                                const std::string& service, const std::string& method,
                                const std::string& path, const std::string& token,
                                const Json& body) {
  ServiceRequest r;
  r.method = method;
  r.url = service + path;
  r.headers = TokenHeaders(token);
  r.body = body.dump();
  auto a = client.Do(ctx, r);
  if (!a) return Fail(a.error());
  // The 401 test stands before the general one so that callers can tell a refused token, which
  // empties the trusted list, from a passing failure, which leaves that list alone.
  if (a->status == 401) return Fail(Format("%s: %s", path, a->status_text), kTokenRefused);
  if (a->status != 200) return Fail(Format("%s: %s", path, a->status_text));
  if (a->truncated) return Fail(path + ": answer too long");
  return a;
}

}  // namespace

// call_once lets AccountLoop and request handlers ask at the same time and still share one link.
Host::AccountLink& Host::accountLink() {
  std::call_once(account_once_, [this] { account_ = std::make_shared<AccountLink>(); });
  return *account_;
}

// Returns the configured URL and whether the host may use it now. In remote mode a URL that parses
// is enough; otherwise its host must be, or resolve to, addresses that OnlyLocalAddresses accepts.
// Nothing is cached, so a changed mode or URL counts from the next call.
std::pair<std::string, bool> Host::accountService() {
  std::string url, mode;
  {
    // Both values are copied in one locked step so that they belong together, and the lock is
    // released before the name lookup below, which may take long.
    std::lock_guard lock(*Cfg);
    url = Cfg->AccountURL;
    mode = Cfg->Mode;
  }
  auto parsed = ParseServiceURL(url);
  if (!parsed) return {url, false};
  if (mode == "remote") return {url, true};
  std::vector<IP> addrs;
  if (auto literal = IP::Parse(parsed->host)) {
    addrs.push_back(*literal);
  } else if (auto resolved = ResolveHost(parsed->host)) {
    addrs = std::move(*resolved);
  }
  return {url, OnlyLocalAddresses(addrs)};
}

bool Host::accountAllowed() { return accountService().second; }

// Changes the memory first and the file second: when the save fails, the caller gets the error but
// the new account is already in use. Save takes the configuration lock, so callers must not hold
// it.
Result<> Host::SetAccount(const std::string& email, const std::string& token) {
  {
    std::lock_guard lock(*Cfg);
    Cfg->AccountEm = email;
    Cfg->AccountTok = token;
  }
  {
    auto& link = accountLink();
    std::lock_guard lock(link.mu);
    // A new token starts afresh: if it is refused too, forgetAccountDevices logs that once more.
    link.refusal_logged = false;
  }
  if (auto saved = Cfg->Save(); !saved) return Fail(saved.error().Wrap("save host.json"));
  return {};
}

// Asks the service to sign this host in. "ok" stores the token at once and wakes AccountLoop;
// "pending" starts a task that polls until the mail is confirmed; any other answer becomes the
// error. Success therefore means either signed in or waiting for the confirmation.
Result<> Host::HostSignIn(const std::string& email) {
  auto [service, allowed] = accountService();
  if (!allowed) return Fail(kLocalOnlyRefusal);
  std::string key, name;
  {
    std::lock_guard lock(*Cfg);
    // Made once and then reused, so that later sign-ins present the same key. setToken accepts
    // only keys with this same prefix.
    if (Cfg->AccountKey.empty()) Cfg->AccountKey = "host-" + randHex(48);
    key = Cfg->AccountKey;
    name = Cfg->Name;
  }
  // A failed save is only logged: the sign-in goes on with the key held in memory.
  if (auto saved = Cfg->Save(); !saved)
    log::Printf("save %s: %v", config::kFileName, saved.error());

  auto& link = accountLink();
  ServiceRequest r;
  r.method = "POST";
  r.url = service + "/api/signin";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = Json{{"kind", "host"}, {"email", email}, {"name", name}, {"key", key}}.dump();
  r.answer_limit = kServiceAnswerLimit;
  auto a = link.client->Do(link.ctx, r);
  if (!a) return Fail(a.error());
  auto answer = ParseSignInAnswer(a->body);
  if (answer && answer->status == "ok") {
    ORV_TRY(SetAccount(answer->email, answer->token));
    std::lock_guard lock(link.mu);
    // The flag is set under mu and stays set until the loop has seen it, so a wake that arrives
    // while a cycle is running is not lost.
    link.sync_now = true;
    link.wake.notify_all();
    return {};
  }
  if (answer && answer->status == "pending") {
    log::Printf("account: approval mail sent to %s for this PC", answer->email);
    // Declared outside the locked block so that its destructor joins the old wait after mu is
    // released. That task may itself need mu, in SetAccount, so joining it under the lock could
    // deadlock.
    std::jthread previous;
    {
      std::lock_guard lock(link.mu);
      link.wait_ctx.Cancel();
      link.wait_ctx = Context::WithCancel(link.ctx);
      // Moved out before the assignment below: assigning to a jthread that still runs would join
      // it right there, under the lock.
      previous = std::move(link.wait);
      link.wait = std::jthread(
          [this, wait_ctx = link.wait_ctx, service = service, wait = answer->wait,
           secret = answer->wait_secret] { awaitConfirmation(wait_ctx, service, wait, secret); });
    }
    return {};  // previous, a wait of an earlier sign-in, is joined here
  }
  if (answer && !answer->error.empty()) return Fail(answer->error);
  return Fail(a->status_text);
}

// Runs on the link's own thread and pauses before each question, the first included. A failed
// request, an unreadable answer or "pending" uses up one attempt; any other status ends the wait.
// When the attempts run out it ends without a word in the log.
void Host::awaitConfirmation(const Context& ctx, const std::string& service,
                             const std::string& wait, const std::string& secret) {
  auto& link = accountLink();
  for (int attempt = 0; attempt < accountTimes.confirm_attempts; ++attempt) {
    if (ctx.WaitFor(accountTimes.confirm)) return;
    ServiceRequest r;
    r.url = service + SignInWaitTarget(wait, secret);
    r.answer_limit = kServiceAnswerLimit;
    auto a = link.client->Do(ctx, r);
    if (!a) continue;
    auto answer = ParseSignInAnswer(a->body);
    if (!answer || answer->status == "pending") continue;
    if (answer->status == "ok") {
      // Only the save can fail here; the token is already in memory, so the sign-in still counts
      // and the first cycle follows.
      if (auto set = SetAccount(answer->email, answer->token); !set)
        log::Printf("account: %v", set.error());
      log::Printf("account: this PC is signed in as %s", answer->email);
      accountSync(ctx);
      return;
    }
    log::Printf("account: sign-in %s", answer->status);
    return;
  }
}

Result<> Host::SignOut() {
  std::set<std::string> was_trusted;
  {
    std::lock_guard lock(*Cfg);
    // Noted before the list is emptied, since endNoLongerTrusted needs to know who was on it.
    if (Cfg->AcctTrust) was_trusted = DeviceIDs(*Cfg->AcctTrust);
    Cfg->AccountEm.clear();
    Cfg->AccountTok.clear();
    // An empty list, not none: the account's devices are known to be nobody.
    Cfg->AcctTrust.emplace();
  }
  {
    // A confirmation still pending would sign the host in again behind the person's back.
    auto& link = accountLink();
    std::lock_guard lock(link.mu);
    link.wait_ctx.Cancel();
  }
  // The result is kept and looked at only after the sessions have ended, so a failed save does not
  // leave them running.
  auto saved = Cfg->Save();
  // The loop stops with the token, so nothing else would end these sessions.
  endNoLongerTrusted(was_trusted);
  if (!saved) return Fail(saved.error().Wrap("save host.json"));
  return {};
}

// Ends the sessions of devices that were on the account's list and that trustedNoLock no longer
// accepts. Callers store the new list before they call this and release the configuration lock;
// was_trusted is the list as it stood before.
void Host::endNoLongerTrusted(const std::set<std::string>& was_trusted) {
  if (was_trusted.empty()) return;
  std::vector<std::shared_ptr<Session>> ending;
  for (const auto& s : registry.snapshot()) {
    // Guests and support callers never owed their place to the list.
    if (s->Guest || !was_trusted.contains(s->DeviceID)) continue;
    if (trustedNoLock(s->DeviceID).second) continue;
    ending.push_back(s);
  }
  for (const auto& s : ending) endSession(s, "device signed out");
}

// One cycle: heartbeat, trusted list, then the comparison with the stored list. A failure at any
// step leaves the stored list as it is, except a refused token, which empties it. It can run on
// the loop, the confirmation wait or a background task, so shared values are copied or changed
// under their locks.
void Host::accountSync(const Context& ctx) {
  std::string token, name, mode;
  int port = 0;
  {
    std::lock_guard lock(*Cfg);
    token = Cfg->AccountTok;
    name = Cfg->Name;
    mode = Cfg->Mode;
    port = Cfg->Port;
  }
  if (token.empty()) return;
  auto [service, allowed] = accountService();
  if (!allowed) return;
  auto& link = accountLink();

  // Returns true when the error was a refused token and has been dealt with, so that the caller
  // logs only other failures.
  auto refused = [&](const Error& e) {
    if (!e.Is(kTokenRefused)) return false;
    forgetAccountDevices(e);
    return true;
  };
  Json beat = {{"Name", name},
               {"LAN", lanIPStrings()},
               {"Port", port},
               {"Fingerprint", CertFP},
               {"Mode", mode}};
  if (auto b = TokenCall(*link.client, ctx, service, "POST", "/api/hosts/beat", token, beat); !b) {
    if (!refused(b.error())) log::Printf("account heartbeat: %v", b.error());
    return;
  }
  auto listed = TokenCall(*link.client, ctx, service, "GET", "/api/hosts/trusted", token, nullptr);
  if (!listed) {
    if (!refused(listed.error())) log::Printf("account trusted list: %v", listed.error());
    return;
  }
  auto devices = ParseTrusted(listed->body);
  if (!devices) {
    log::Printf("account trusted list: %v", devices.error());
    return;
  }
  {
    // Both calls accepted the token, so a later refusal is news again and may be logged.
    std::lock_guard lock(link.mu);
    link.refusal_logged = false;
  }
  std::set<std::string> was_trusted;
  bool changed = false;
  {
    std::lock_guard lock(*Cfg);
    // A token replaced or removed meanwhile belongs to another account (or none): its list is
    // not this answer's.
    if (Cfg->AccountTok != token) return;
    if (Cfg->AcctTrust) was_trusted = DeviceIDs(*Cfg->AcctTrust);
    // Compared by IDs, not by count: one device revoked and another added in the same cycle
    // is a change.
    changed = !Cfg->AcctTrust || was_trusted != DeviceIDs(*devices);
    Cfg->AcctTrust = std::move(*devices);
  }
  // With the same IDs as before no device has lost its place, and the file is not rewritten in
  // every cycle.
  if (!changed) return;
  if (auto saved = Cfg->Save(); !saved)
    log::Printf("save %s: %v", config::kFileName, saved.error());
  endNoLongerTrusted(was_trusted);
}

// Empties the trusted list but keeps the token, so later cycles go on asking and can fill the list
// again if the service accepts it.
void Host::forgetAccountDevices(const Error& why) {
  auto& link = accountLink();
  bool first = false;
  {
    std::lock_guard lock(link.mu);
    // Read and set under one lock, so that of two cycles refused at once only one writes the log
    // line.
    first = !link.refusal_logged;
    link.refusal_logged = true;
  }
  if (first)
    log::Printf(
        "account: the sign-in service refused this PC's token (%v); its devices are "
        "no longer trusted",
        why);
  std::set<std::string> was_trusted;
  {
    std::lock_guard lock(*Cfg);
    // Repeated refusals stop here: there is nothing left to save and no session to end.
    if (!Cfg->AcctTrust || Cfg->AcctTrust->empty()) return;
    was_trusted = DeviceIDs(*Cfg->AcctTrust);
    Cfg->AcctTrust.emplace();
  }
  if (auto saved = Cfg->Save(); !saved)
    log::Printf("save %s: %v", config::kFileName, saved.error());
  endNoLongerTrusted(was_trusted);
}

void Host::AccountLoop(const Context& ctx) {
  auto& link = accountLink();
  // The host's end also ends what the link started on its own (a confirmation wait).
  auto stop = ctx.OnCancel([&link] {
    link.ctx.Cancel();
    // With mu taken, the loop cannot be between its check of ctx.Done() and its sleep, where it
    // would miss this wake and sleep on for a whole interval.
    std::lock_guard lock(link.mu);
    link.wake.notify_all();
  });
  while (!ctx.Done()) {
    accountSync(ctx);
    std::unique_lock lock(link.mu);
    // Sleeps for one interval at most; a sign-in or the host's end cuts it short. The predicate is
    // checked before sleeping, so a request made during the cycle starts the next one at once.
    link.wake.wait_for(lock, accountTimes.sync, [&] { return link.sync_now || ctx.Done(); });
    link.sync_now = false;
  }
}

// Asks the service whose token this is, for a guest's token rather than the host's own. Any status
// but 200 gives the same request to sign in, whatever the service's reason was.
Result<Host::AccountWho> Host::whoami(const Context& ctx, const std::string& token) {
  auto [service, allowed] = accountService();
  if (!allowed) return Fail(kLocalOnlyRefusal);
  ServiceRequest r;
  r.url = service + "/api/whoami";
  r.headers = {{"Authorization", "Bearer " + token}};
  r.answer_limit = kServiceAnswerLimit;
  auto a = accountLink().client->Do(ctx, r);
  if (!a) return Fail(a.error());
  if (a->status != 200) return Fail("sign in with your email first");
  if (a->truncated) return Fail("whoami: answer too long");
  auto who = ParseWhoAmI(a->body);
  if (!who) return Fail(who.error());
  return AccountWho{who->email, who->key};
}

}  // namespace orvane::host
