// GET /api/admin/state: what the person at the host sees and steers.
#include <nlohmann/json.hpp>

#include "host/host.h"

namespace orvane::host {

Json Host::adminState() {
  Json state = Json::object();
  auto pairing = Pair.Current();
  state["pair_code"] = pairing.code;
  state["pair_name"] = pairing.name;
  state["pair_left"] = std::chrono::duration_cast<std::chrono::seconds>(pairing.left).count();
  return state;
}

}  // namespace orvane::host
