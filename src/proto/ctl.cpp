/*
 * Turns a viewer's control message into a CtlMsg, refusing it whole at the first field that does
 * not fit, and builds the text of the age message.
 */
#include "proto/ctl.h"

#include <cmath>

namespace orvane::proto {

std::optional<CtlMsg> DecodeCtl(std::string_view data) {
  if (data.size() > kMaxCtl) return std::nullopt;
  auto obj = json::ParseObject(data);
  if (!obj) return std::nullopt;
  CtlMsg m;
  if (!json::Read(*obj, "t", m.t)) return std::nullopt;
  if (!json::Read(*obj, "kbps", m.kbps)) return std::nullopt;
  // Null counts as absent here and for the keys below, so maxh stays empty, which differs from a 0
  // that was sent.
  if (const Json* v = json::Find(*obj, "maxh"); v && !v->is_null()) {
    auto n = json::WholeNumber(*v);
    if (!n) return std::nullopt;
    m.maxh = *n;
  }
  if (const Json* v = json::Find(*obj, "mons"); v && !v->is_null()) {
    if (!v->is_array()) return std::nullopt;
    for (const Json& item : *v) {
      auto n = json::WholeNumber(item);
      if (!n) return std::nullopt;
      m.mons.push_back(*n);
    }
  }
  if (const Json* v = json::Find(*obj, "audio"); v && !v->is_null()) {
    if (!v->is_boolean()) return std::nullopt;
    m.audio = v->get<bool>();
  }
  if (const Json* v = json::Find(*obj, "c"); v && !v->is_null()) {
    if (!v->is_number()) return std::nullopt;
    // Kept as the Json number it arrived as, so an integer or a fraction can be echoed without
    // conversion.
    m.c = *v;
  }
  return m;
}

std::string EncodeAge(const std::vector<MonitorAge>& mons) {
  OrderedJson out;
  out["t"] = "age";
  out["mons"] = OrderedJson::array();
  for (const MonitorAge& m : mons) {
    OrderedJson item;
    if (m.ms) {
      // Scaling gives the one decimal: 12.46 becomes 124.6, rounds to 125 and is sent as 12.5.
      item["ms"] = std::round(*m.ms * 10.0) / 10.0;
    } else {
      // The entry stays in the list, because its place there tells which monitor is meant.
      item["ms"] = nullptr;
    }
    if (!m.lowered.empty()) item["low"] = m.lowered;
    out["mons"].push_back(std::move(item));
  }
  return out.dump();
}

}  // namespace orvane::proto
