/*
 * Builds and reads the discovery datagram. Encode goes through ToJson, which leaves out default
 * values; DecodeLANPeer parses the text and hands the object to LANPeerFromJson. As that starts
 * from a default LANPeer, a key left out comes back as the value it stood for.
 */
#include "proto/lan_peer.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "proto/device.h"

namespace orvane::proto {
namespace {

constexpr int kMaxMons = 255;

void PutText(OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutInt(OrderedJson& j, const char* key, int v) {
  if (v != 0) j[key] = v;
}

}  // namespace

OrderedJson ToJson(const LANPeer& p) {
  // Made an object at once: a default OrderedJson is null, so a peer with all fields empty would
  // otherwise encode as null instead of {}.
  OrderedJson j = OrderedJson::object();
  PutText(j, "Q", p.Q);
  PutText(j, "ID", p.ID);
  PutText(j, "Name", p.Name);
  PutText(j, "Addr", p.Addr);
  PutInt(j, "Port", p.Port);
  PutText(j, "Fingerprint", p.Fingerprint);
  PutInt(j, "Mons", p.Mons);
  if (p.Paused) j["Paused"] = true;
  PutText(j, "Mode", p.Mode);
  PutText(j, "MAC", p.MAC);
  if (p.Seen != ZeroTime()) j["Seen"] = FormatTime(p.Seen);
  return j;
}

std::string Encode(const LANPeer& p) { return ToJson(p).dump(); }

Result<LANPeer> LANPeerFromJson(const Json& j) {
  if (!j.is_object()) return Fail("not a JSON object");
  LANPeer p;
  ORV_TRY(json::Read(j, "Q", p.Q));
  ORV_TRY(json::Read(j, "ID", p.ID));
  ORV_TRY(json::Read(j, "Name", p.Name));
  ORV_TRY(json::Read(j, "Addr", p.Addr));
  ORV_TRY(json::Read(j, "Port", p.Port));
  ORV_TRY(json::Read(j, "Fingerprint", p.Fingerprint));
  ORV_TRY(json::Read(j, "Mons", p.Mons));
  ORV_TRY(json::Read(j, "Paused", p.Paused));
  ORV_TRY(json::Read(j, "Mode", p.Mode));
  ORV_TRY(json::Read(j, "MAC", p.MAC));
  ORV_TRY(ReadTime(j, "Seen", p.Seen));
  // 0 has to pass, as a peer without a port leaves the key out; 65535 is accepted and 65536
  // refused.
  if (p.Port < 0 || p.Port > 65535) return Errorf("Port: out of range: %d", p.Port);
  if (p.Mons < 0 || p.Mons > kMaxMons) return Errorf("Mons: out of range: %d", p.Mons);
  return p;
}

Result<LANPeer> DecodeLANPeer(std::string_view datagram) {
  Json j = ORV_TRY(json::ParseObject(datagram));
  return LANPeerFromJson(j);
}

}  // namespace orvane::proto
