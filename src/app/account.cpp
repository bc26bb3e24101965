// The application's account client: sign-in by e-mail and its wait, the 10-second refresh of the
// account's computers, enrolling the host on this PC, sign-out and the account's devices.
// Every request copies what it needs from the store and App.mu first and takes App.mu again only
// to store its result.
#include <nlohmann/json.hpp>

#include "app/answers.h"
#include "app/app.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/client.h"

namespace orvane::app {

using namespace api;

namespace {

// 1 MiB; a longer answer fails with net::kTooBig, which acctSend reports apart from an unreachable
// service.
constexpr size_t kAccountAnswerLimit = 1 << 20;

// A missing or unreadable value gives an empty string, so callers treat both alike.
std::string TextOf(const Json& obj, std::string_view key) {
  std::string out;
  (void)json::Read(obj, key, out);
  return out;
}

}  // namespace

std::string hostMove::Question() const {
  return Format("This PC's host is signed in as %s. Move it to %s?", from, to);
}

// Gives an empty list when "computers" is absent or no array, and skips entries that are no
// objects; the service's order is kept.
std::vector<acctComputer> DecodeAcctComputers(const Json& me) {
  std::vector<acctComputer> out;
  const Json* list = json::Find(me, "computers");
  if (!list || !list->is_array()) return out;
  for (const Json& c : *list) {
    if (!c.is_object()) continue;
    acctComputer a;
    std::string beat;
    // A value of the wrong type leaves its field empty rather than dropping the computer.
    (void)json::Read(c, "ID", a.ID);
    (void)json::Read(c, "Name", a.Name);
    (void)json::Read(c, "Fingerprint", a.Fingerprint);
    (void)json::Read(c, "Mode", a.Mode);
    (void)json::Read(c, "Online", a.Online);
    (void)json::Read(c, "LastBeat", beat);
    // A missing or malformed time leaves LastBeat at its default.
    if (auto t = ParseTime(beat)) a.LastBeat = *t;
    out.push_back(std::move(a));
  }
  return out;
}

// Returns the raw body of a 200 answer and turns every other outcome into an error text that
// callers can show. In local-only mode it fails before any request is made. An empty token sends
// no Authorization header, as sign-in and its polling need.
Result<std::string> App::acctSend(const Context& ctx, std::string_view method,
                                  std::string_view path, const std::string& token,
                                  const Json* body) {
  persisted p = store_->Get();
  if (p.local_only) return Fail(std::string(kLocalOnlyText));
  net::Request req;
  req.method = std::string(method);
  req.url = p.account_url + std::string(path);
  if (body) req.body = body->dump();
  req.headers.Set("Content-Type", "application/json");
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
  req.limit = timing.account_limit;
  req.max_body = kAccountAnswerLimit;
  auto res = net::Do(ctx, req);
  if (!res) {
    if (res.error().Is(net::kTooBig)) return Fail("the sign-in service: " + res.error().message());
    return Fail(std::string(kServiceUnreachable));
  }
  // Clearing the token makes the next refreshAccount take its signed-out path and empty the
  // computer list; the e-mail stays. A 401 to a request without a token says nothing about the
  // stored one.
  if (res->status == 401 && !token.empty()) {
    // Only the token that was refused: a sign-in that completed meanwhile stays.
    store_->Update([&](persisted& live) {
      if (live.token == token) live.token.clear();
    });
  }
  if (res->status == 200) return std::move(res->body);
  // The service's own "error" text wins. A body that is no JSON object, such as a proxy's HTML
  // page, falls back to the HTTP status text.
  auto answer = json::ParseObject(res->body);
  std::string text = answer ? TextOf(*answer, "error") : "";
  return Fail(text.empty() ? res->StatusText() : text);
}

// acctSend plus parsing. With a null out the body is ignored and any 200 counts as success;
// otherwise a body that is not JSON is an error and out is left alone.
Result<> App::acctDo(const Context& ctx, std::string_view method, std::string_view path,
                     const std::string& token, const Json* body, Json* out) {
  auto got = ORV_TRY(acctSend(ctx, method, path, token, body));
  if (!out) return {};
  auto parsed = json::Parse(got);
  if (!parsed) return Fail(parsed.error().Wrap("answer of the sign-in service"));
  *out = std::move(*parsed);
  return {};
}

void App::setAcctErr(std::string text) {
  MutexLock lock(mu_);
  acct_err_ = std::move(text);
}

// Answers without waiting for the mailed link: "ok" brings the token at once, while "pending"
// hands the wait to a background job and the window follows signin_.
LocalResponse App::signin(const LocalRequest& r) {
  std::string email = TrimSpace(TextField(Limited(r.body, 1024), "Email"));
  if (email.find('@') == std::string::npos) return JSONError(400, "Type your email address.");
  persisted p = store_->Get();
  Json req = {
      {"kind", "viewer"}, {"email", email}, {"name", p.device_name}, {"key", store_->PublicKey()}};
  Json answer;
  if (auto sent = acctDo(run_ctx_, "POST", "/api/signin", "", &req, &answer); !sent) {
    return JSONError(400, sent.error().message());
  }
  std::string status = TextOf(answer, "Status"), answered = TextOf(answer, "Email");
  if (status == "ok") {
    signedIn(answered, TextOf(answer, "Token"));
  } else if (status == "pending") {
    uint64_t tag;
    {
      MutexLock lock(mu_);
      // The tag tells attempts for the same address apart: if attempt 4 still polls when attempt 5
      // starts, its tag no longer matches and it ends.
      tag = ++signin_tag_;
      signin_ = signinState{answered, "pending", "", tag};
    }
    // The texts are captured by value because the job outlives this request and its answer.
    jobs_.Run([this, answered, wait = TextOf(answer, "Wait"),
               secret = TextOf(answer, "Wait_secret"),
               tag] { waitSignin(answered, wait, secret, tag); });
  } else {
    return JSONError(400, "sign-in failed");
  }
  return JSONAnswer(OrderedJson{{"status", status}, {"email", answered}});
}

// Polls until the service gives a final status, the attempt is replaced or the polls run out. It
// waits before each poll, so the whole wait lasts at least signin_polls times signin_poll.
void App::waitSignin(std::string email, std::string wait, std::string secret, uint64_t tag) {
  // Whether this attempt is still the one the state shows; a replaced or cancelled one ends
  // without touching anything.
  auto current = [&] {
    MutexLock lock(mu_);
    return signin_ && signin_->tag == tag && signin_->email == email;
  };
  // Checks the tag and stores the error under one lock, so a newer attempt can't slip in between
  // and be overwritten.
  auto fail = [&](std::string text) {
    MutexLock lock(mu_);
    if (!signin_ || signin_->tag != tag) return;
    signin_ = signinState{email, "error", std::move(text), tag};
  };
  std::string target = "/api/signin/wait?id=" + QueryEscape(wait) + "&w=" + QueryEscape(secret);
  for (int i = 0; i < timing.signin_polls; ++i) {
    if (run_ctx_.WaitFor(timing.signin_poll)) return;
    if (!current()) return;
    Json answer;
    // A failed request only uses up one poll, so a short network outage does not end the sign-in.
    if (!acctDo(run_ctx_, "GET", target, "", nullptr, &answer)) continue;
    std::string status = TextOf(answer, "Status");
    if (status == "pending") continue;
    // Checked again because the request took time: a sign-out or a new attempt meanwhile must not
    // be followed by signedIn with this answer's token.
    if (!current()) return;
    if (status == "ok") {
      signedIn(TextOf(answer, "Email"), TextOf(answer, "Token"));
    } else if (status == "denied") {
      fail(std::string(kSigninDenied));
    } else if (status == "expired") {
      fail(std::string(kSigninExpired));
    } else {
      fail("Sign-in failed (" + status + ").");
    }
    return;
  }
  // The link lives as long as the wait: past the last poll it has expired.
  fail(std::string(kSigninExpired));
}

// Shared end of both sign-in paths. The store is updated before the jobs start, since both read
// the token from it.
void App::signedIn(const std::string& email, const std::string& token) {
  store_->Update([&](persisted& p) {
    p.email = email;
    p.token = token;
  });
  // The pointer is copied under the lock and used after it, so mu_ is not held while the shell
  // shows its window and notice.
  std::shared_ptr<Shell> sh;
  {
    MutexLock lock(mu_);
    signin_.reset();
    sh = shell_;
  }
  sh->Show();
  sh->Notify("Orvane Remote", "Signed in as " + email);
  log::Printf("account: signed in as %s", email);
  jobs_.Run([this] {
    if (auto e = enrollLocalHost(false); !e) log::Printf("account: %v", e.error());
  });
  jobs_.Run([this] { refreshAccount(run_ctx_); });
}

// Adds the host on this PC to the signed-in account. Having no token or no answering host counts
// as success, since there is nothing to do. The service issues a token first and the host receives
// it second; a failure of either step is returned and also kept in acct_err_, where the next
// successful refresh clears it.
Result<> App::enrollLocalHost(bool move) {
  persisted p = store_->Get();
  if (p.token.empty()) return {};
  auto got = localCall("GET", "", Json());
  if (!got) return {};  // no host on this PC, or it does not answer: nothing to add
  Json state = Json::parse(*got, nullptr, false);
  if (!state.is_object()) return {};
  std::string name = TextOf(state, "Name"), host_email = TextOf(state, "Account_email");
  bool signed_in = false;
  (void)json::Read(state, "Signed_in", signed_in);
  // Already in this account, letter case aside: any open question about moving it is moot.
  if (signed_in && EqualFold(host_email, p.email)) {
    MutexLock lock(mu_);
    host_move_.reset();
    return {};
  }
  if (signed_in && !move) {
    // Another account's host is never taken over silently: the window asks first.
    MutexLock lock(mu_);
    // Reports success although nothing moved; the choice comes back through moveHost, which calls
    // again with move set.
    host_move_ = hostMove{host_email, p.email};
    return {};
  }
  auto failed = [&](const Error& e) -> Result<> {
    std::string text = std::string(kEnrollFailed) + e.message();
    setAcctErr(text);
    return Fail(text);
  };
  std::string key = "host-" + randHex(48);
  Json req = {{"name", name}, {"key", key}};
  Json answer;
  if (auto sent = acctDo(run_ctx_, "POST", "/api/hosts/enroll", p.token, &req, &answer); !sent) {
    return failed(sent.error());
  }
  // The e-mail comes from the same snapshot as the token that enrolled the host, so the two match
  // even if the store has changed since.
  Json set = {
      {"Email", p.email}, {"Token", TextOf(answer, "Token")}, {"Key", key}, {"URL", p.account_url}};
  if (auto done = localCall("POST", "settoken", set); !done) return failed(done.error());
  {
    MutexLock lock(mu_);
    host_move_.reset();
  }
  log::Printf("account: this PC's host %q added to %s", name, p.email);
  return {};
}

// Refreshes at once rather than after the first interval. Enrolling runs as its own job, so a slow
// host does not delay the refreshes.
void App::accountLoop(const Context& ctx) {
  refreshAccount(ctx);
  jobs_.Run([this] {
    if (auto e = enrollLocalHost(false); !e) log::Printf("account: %v", e.error());
  });
  while (!ctx.WaitFor(timing.account_every)) refreshAccount(ctx);
}

// Replaces the cached computers with the service's current list, or empties the cache when signed
// out or local-only.
void App::refreshAccount(const Context& ctx) {
  persisted p = store_->Get();
  if (p.local_only || p.token.empty()) {
    MutexLock lock(mu_);
    acct_cache_.clear();
    return;
  }
  Json me;
  auto got = acctDo(ctx, "GET", "/api/me", p.token, nullptr, &me);
  MutexLock lock(mu_);
  if (!got) {
    // The last good list stays, so a passing failure shows an error without emptying the window's
    // computers.
    acct_err_ = got.error().message();
    return;
  }
  acct_err_.clear();
  acct_cache_ = DecodeAcctComputers(me);
}

// Works without the network, as nothing is sent to the service. Resetting signin_ also ends a
// running waitSignin, whose next check finds no attempt.
LocalResponse App::signout() {
  store_->Update([](persisted& p) {
    p.email.clear();
    p.token.clear();
  });
  MutexLock lock(mu_);
  signin_.reset();
  acct_cache_.clear();
  acct_err_.clear();
  host_move_.reset();
  return Ok();
}

// Asks the service afresh instead of using acct_cache_ and passes the body on unparsed, so the
// caller also gets fields that DecodeAcctComputers drops.
LocalResponse App::acctMe() {
  persisted p = store_->Get();
  if (p.local_only || p.token.empty()) return JSONError(400, "not signed in");
  auto got = acctSend(run_ctx_, "GET", "/api/me", p.token, nullptr);
  if (!got) return JSONError(400, got.error().message());
  LocalResponse res;
  res.headers.emplace_back("Content-Type", std::string(kJSONType));
  res.body = std::move(*got);
  return res;
}

LocalResponse App::acctRevoke(const LocalRequest& r) {
  std::string id = TextField(Limited(r.body, 1024), "ID");
  persisted p = store_->Get();
  Json body = {{"ID", id}};
  // In local-only mode acctSend refuses the request. Otherwise the service judges the ID, and its
  // error text is what the caller sees.
  if (auto sent = acctDo(run_ctx_, "POST", "/api/devices/revoke", p.local_only ? "" : p.token,
                         &body, nullptr);
      !sent) {
    return JSONError(400, sent.error().message());
  }
  return Ok();
}

// Takes the answer to the question enrollLocalHost left in host_move_.
LocalResponse App::moveHost(const LocalRequest& r) {
  auto body = json::ParseObject(Limited(r.body, 1024));
  bool move = false;
  // "Move" must be present and readable; a malformed body is refused rather than taken as a no,
  // which would drop the question.
  if (!body || !json::Read(*body, "Move", move)) return JSONError(400, "bad request");
  if (!move) {
    MutexLock lock(mu_);
    // Only the question is dropped and the host keeps its account. The refusal is not stored, so a
    // later enrollLocalHost(false) can ask again.
    host_move_.reset();
    return Ok();
  }
  // Runs within the request, so the caller learns whether the move worked. It also succeeds if the
  // token or the host has gone since the question was asked.
  if (auto done = enrollLocalHost(true); !done) return JSONError(400, done.error().message());
  return Ok();
}

}  // namespace orvane::app
