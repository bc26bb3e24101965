// The host on this PC as the application steers it: found through the newest host-info.json,
// reached over HTTPS on 127.0.0.1 with its certificate pinned, polled every 2 seconds, and its
// join and pairing requests announced once each.
#include <nlohmann/json.hpp>

#include "app/answers.h"
#include "app/app.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/client.h"

namespace orvane::app {

using namespace api;

namespace {

constexpr size_t kLocalAnswerLimit = 4 << 20;

// A join request's key: its ID, else its id; a number is written as JSON.
std::string JoinID(const Json& j) {
  for (const char* k : {"ID", "id"}) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) continue;
    return it->is_string() ? it->get<std::string>() : it->dump();
  }
  return "";
}

}  // namespace

Result<std::string> App::localCall(std::string_view method, std::string_view action,
                                   const Json& body) {
  auto host = FindLocalHost(host_dirs_);
  if (!host) return Fail(std::string(kNotHosting));
  bool get = method == "GET";
  std::string path = get ? "/api/admin/state" : "/api/admin/" + std::string(action);
  net::Request req;
  req.method = std::string(method);
  req.url = Format("https://127.0.0.1:%d%s", host->port, path);
  req.body = get ? "null" : body.dump();
  req.headers.Set("X-Orvane", "1");
  req.headers.Set("Content-Type", "application/json");
  req.tls.pin = host->fingerprint;
  req.limit = timing.local_limit;
  req.max_body = kLocalAnswerLimit;
  auto res = net::Do(run_ctx_, req);
  // Refused, silent, an answer too long or a certificate that is not the published one: to the
  // person it is all one, the host here does not answer as it should.
  if (!res) return Fail(std::string(kHostSilent));
  if (res->status == 200) return std::move(res->body);
  std::string text = TrimSpace(res->body);
  return Fail(text.empty() ? res->StatusText() : text);
}

LocalState App::pollLocal() {
  LocalState s;
  auto got = localCall("GET", "", Json());
  if (!got) return s;
  s.running = true;
  OrderedJson info = OrderedJson::parse(*got, nullptr, false);
  if (info.is_object()) s.info = info.dump();
  return s;
}

void App::localLoop(const Context& ctx) {
  do {
    LocalState s = pollLocal();
    std::function<void(const LocalState&)> on_local;
    {
      MutexLock lock(mu_);
      local_ = s;
      on_local = on_local_;
    }
    alertJoins(s);
    if (on_local) on_local(s);
  } while (!ctx.WaitFor(timing.local_every));
}

void App::alertJoins(const LocalState& state) {
  if (state.info.empty()) return;
  Json info = Json::parse(state.info, nullptr, false);
  if (!info.is_object()) return;
  std::vector<std::string> keys;
  if (auto joins = info.find("joins"); joins != info.end() && joins->is_array()) {
    for (const Json& j : *joins) {
      if (j.is_object()) keys.push_back("join:" + JoinID(j));
    }
  }
  if (auto code = info.find("pair_code");
      code != info.end() && code->is_string() && !code->get<std::string>().empty()) {
    keys.push_back("pair:" + code->get<std::string>());
  }
  for (const std::string& key : keys) {
    std::shared_ptr<Shell> sh;
    {
      MutexLock lock(mu_);
      if (!alerts_.insert(key).second) continue;
      sh = shell_;
    }
    sh->Show();
    sh->Notify("Orvane Remote", std::string(key.starts_with("pair:") ? kPairAlert : kJoinAlert));
  }
}

LocalResponse App::localState() {
  auto got = localCall("GET", "", Json());
  if (!got) return JSONError(503, got.error().message());
  LocalResponse res;
  res.headers.emplace_back("Content-Type", std::string(kJSONType));
  res.body = *got;
  return res;
}

LocalResponse App::localAction(const LocalRequest& r, std::string_view action) {
  if (std::find(std::begin(kLocalActions), std::end(kLocalActions), action) ==
      std::end(kLocalActions)) {
    return Text(404, "unknown action");
  }
  Json body = Json::parse(Limited(r.body, 64 << 10), nullptr, false);
  if (body.is_discarded()) body = nullptr;
  auto got = localCall("POST", action, body);
  if (!got) return JSONError(400, got.error().message());
  LocalResponse res;
  res.headers.emplace_back("Content-Type", std::string(kJSONType));
  res.body = *got;
  return res;
}

}  // namespace orvane::app
