/*
 * Converts device, invite and support token records to JSON and back. Each ToJson writes all
 * fields of its record, empty ones too, in a fixed key order, and the matching FromJson reads the
 * same keys into a default record. The readers stop at the first error, and times pass through
 * FormatTime one way and ReadTime the other.
 */
#include "proto/device.h"

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace orvane::proto {

Result<> ReadTime(const Json& obj, std::string_view key, Time& out) {
  const Json* v = json::Find(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Errorf("%s: want a time", key);
  auto t = ParseTime(v->get<std::string>());
  if (!t) return Errorf("%s: not an RFC 3339 time: %q", key, v->get<std::string>());
  // Written only after the parse succeeded, so on an error the caller's value is unchanged.
  out = *t;
  return {};
}

OrderedJson ToJson(const Device& d) {
  // A list of pairs that each begin with a string becomes a JSON object, not an array, with the
  // keys in the order given here.
  return OrderedJson{{"id", d.ID},
                     {"name", d.Name},
                     {"key", d.Key},
                     {"source", d.Source},
                     {"added", FormatTime(d.Added)}};
}

OrderedJson ToJson(const Invite& i) {
  return OrderedJson{{"id", i.ID},
                     {"hash", i.Hash},
                     {"note", i.Note},
                     {"created", FormatTime(i.Created)},
                     {"expires", FormatTime(i.Expires)}};
}

OrderedJson ToJson(const SupportToken& t) {
  return OrderedJson{
      {"id", t.ID}, {"name", t.Name}, {"hash", t.Hash}, {"created", FormatTime(t.Created)}};
}

Result<Device> DeviceFromJson(const Json& j) {
  // Checked first, since the reads below look up keys by name.
  if (!j.is_object()) return Fail("device: want an object");
  Device d;
  ORV_TRY(json::Read(j, "id", d.ID));
  ORV_TRY(json::Read(j, "name", d.Name));
  ORV_TRY(json::Read(j, "key", d.Key));
  ORV_TRY(json::Read(j, "source", d.Source));
  ORV_TRY(ReadTime(j, "added", d.Added));
  return d;
}

Result<Invite> InviteFromJson(const Json& j) {
  if (!j.is_object()) return Fail("invite: want an object");
  Invite i;
  ORV_TRY(json::Read(j, "id", i.ID));
  ORV_TRY(json::Read(j, "hash", i.Hash));
  ORV_TRY(json::Read(j, "note", i.Note));
  // Neither time is required: without its key, the field keeps the ZeroTime() it started with.
  ORV_TRY(ReadTime(j, "created", i.Created));
  ORV_TRY(ReadTime(j, "expires", i.Expires));
  return i;
}

Result<SupportToken> SupportTokenFromJson(const Json& j) {
  if (!j.is_object()) return Fail("support token: want an object");
  SupportToken t;
  ORV_TRY(json::Read(j, "id", t.ID));
  ORV_TRY(json::Read(j, "name", t.Name));
  ORV_TRY(json::Read(j, "hash", t.Hash));
  ORV_TRY(ReadTime(j, "created", t.Created));
  return t;
}

}  // namespace orvane::proto
