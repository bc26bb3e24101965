#include "proto/ctl.h"

namespace orvane::proto {

std::optional<CtlMsg> DecodeCtl(std::string_view data) {
  if (data.size() > kMaxCtl) return std::nullopt;
  auto obj = json::ParseObject(data);
  if (!obj) return std::nullopt;
  CtlMsg m;
  if (!json::Read(*obj, "t", m.t)) return std::nullopt;
  if (!json::Read(*obj, "kbps", m.kbps)) return std::nullopt;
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
    m.c = *v;
  }
  return m;
}

}  // namespace orvane::proto
