/*
 * Writes and reads the signalling message with its nested monitors and roster entries. Encode
 * emits t and then only the fields that hold something, in a fixed order, and builds the lists
 * from each entry's own ToJson. DecodeMsg takes the keys in whatever order they come and fails as
 * a whole on the first value it cannot accept, including one inside a list.
 */
#include "proto/signal.h"

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace orvane::proto {

OrderedJson ToJson(const RosterEntry& r) {
  OrderedJson j{{"name", r.Name}};
  // Only email may be missing from an entry; the other keys are written whatever their value.
  if (!r.Email.empty()) j["email"] = r.Email;
  j["guest"] = r.Guest;
  j["perm"] = r.Perm;
  j["pad"] = r.Pad;
  j["you"] = r.You;
  return j;
}

Result<RosterEntry> RosterEntryFromJson(const Json& j) {
  if (!j.is_object()) return Fail("roster entry: want an object");
  RosterEntry r;
  ORV_TRY(json::Read(j, "name", r.Name));
  ORV_TRY(json::Read(j, "email", r.Email));
  ORV_TRY(json::Read(j, "guest", r.Guest));
  ORV_TRY(json::Read(j, "perm", r.Perm));
  ORV_TRY(json::Read(j, "pad", r.Pad));
  ORV_TRY(json::Read(j, "you", r.You));
  return r;
}

std::string Encode(const Msg& m) {
  OrderedJson j{{"t", m.T}};
  // Skips empty strings. The order of the calls below, with the lists between them, is the key
  // order of the output.
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("key", m.Key);
  text("sig", m.Sig);
  text("name", m.Name);
  text("code", m.Code);
  text("sdp", m.SDP);
  text("nonce", m.Nonce);
  text("host", m.Host);
  text("host_id", m.HostID);
  text("error", m.Error);
  // An empty list is left out as well; DecodeMsg then leaves its own list empty, so the result is
  // the same.
  if (!m.Monitors.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& mon : m.Monitors) list.push_back(ToJson(mon));
    j["monitors"] = std::move(list);
  }
  text("session", m.Session);
  text("perm", m.Perm);
  text("invite", m.Invite);
  text("codec", m.Codec);
  text("token", m.Token);
  if (!m.Roster.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& r : m.Roster) list.push_back(ToJson(r));
    j["roster"] = std::move(list);
  }
  // 0 means there is no start value to send.
  if (m.Start != 0) j["start"] = m.Start;
  return j.dump();
}

Result<Msg> DecodeMsg(std::string_view text) {
  Json j = ORV_TRY(json::ParseObject(text));
  Msg m;
  ORV_TRY(json::Read(j, "t", m.T));
  ORV_TRY(json::Read(j, "key", m.Key));
  ORV_TRY(json::Read(j, "sig", m.Sig));
  ORV_TRY(json::Read(j, "name", m.Name));
  ORV_TRY(json::Read(j, "code", m.Code));
  ORV_TRY(json::Read(j, "sdp", m.SDP));
  ORV_TRY(json::Read(j, "nonce", m.Nonce));
  ORV_TRY(json::Read(j, "host", m.Host));
  ORV_TRY(json::Read(j, "host_id", m.HostID));
  ORV_TRY(json::Read(j, "error", m.Error));
  // Absent and null both give an empty list, but a value of another type is an error.
  if (const Json* v = json::Find(j, "monitors"); v && !v->is_null()) {
    if (!v->is_array()) return Fail("monitors: want a list");
    // A bad entry ends the whole decode here, so a shortened list is never returned.
    for (const auto& e : *v) m.Monitors.push_back(ORV_TRY(MonitorFromJson(e)));
  }
  ORV_TRY(json::Read(j, "session", m.Session));
  ORV_TRY(json::Read(j, "perm", m.Perm));
  ORV_TRY(json::Read(j, "invite", m.Invite));
  ORV_TRY(json::Read(j, "codec", m.Codec));
  ORV_TRY(json::Read(j, "token", m.Token));
  if (const Json* v = json::Find(j, "roster"); v && !v->is_null()) {
    if (!v->is_array()) return Fail("roster: want a list");
    for (const auto& e : *v) m.Roster.push_back(ORV_TRY(RosterEntryFromJson(e)));
  }
  ORV_TRY(json::Read(j, "start", m.Start));
  return m;
}

}  // namespace orvane::proto
