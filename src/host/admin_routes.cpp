// The local admin API: its routes, and GET /api/admin/state, what the person at the host sees
// and steers. A handler of the admin API is one more row in adminRoutes.
#include <nlohmann/json.hpp>

#include "host/host.h"

#include "base/crypto.h"

namespace orvane::host {

std::vector<Route> Host::adminRoutes() {
  return {
      {"GET", "/api/admin/state", Route::kExact, Guard::kLocal,
       [this](Request&, const std::string&) { return writeJSON(adminState()); }},
      {"POST", "/api/admin/", Route::kSegment, Guard::kLocal,
       [this](Request& r, const std::string& action) { return adminAction(r, action); }},
  };
}

Json Host::adminState() {
  Json state = Json::object();
  auto pairing = Pair.Current();
  state["pair_code"] = pairing.code;
  state["pair_name"] = pairing.name;
  state["pair_left"] = std::chrono::duration_cast<std::chrono::seconds>(pairing.left).count();
  // Pairings that ended without the right code, so that the owner sees somebody guessing.
  auto failed = Pair.Failed();
  Json recent = Json::array();
  for (const auto& f : failed.recent) {
    recent.push_back({{"id", keyID(f.key)},
                      {"name", f.name},
                      {"ip", f.from},
                      {"tries", f.tries},
                      {"why", f.why},
                      {"time", FormatTime(f.at)}});
  }
  state["pair_failed"] = {{"count", failed.count}, {"recent", std::move(recent)}};
  return state;
}

}  // namespace orvane::host
