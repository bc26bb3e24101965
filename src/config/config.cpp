/*
 * Loads the host's settings from a JSON file, fills gaps with defaults, writes them back, and
 * decides from them which IP addresses are allowed. LoadConfig runs Decode, ApplyDefaults and Save
 * in that order, so a missing file is created with usable values. Save and Config::Allowed lock
 * mu_ around the fields, while loading fills them without it because the object is not shared yet.
 * The remaining functions pick private IPv4 addresses from the network interfaces.
 */
#include "config/config.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"

namespace orvane::config {
namespace {

// An absent or null key leaves out untouched, which keeps "not set" apart from an empty list.
// Items gather in a local vector first, so one bad item fails the whole list without a partial
// result in out.
template <class T, class F>
Result<> ReadList(const Json& obj, std::string_view key, std::optional<std::vector<T>>& out,
                  F from_json) {
  const Json* v = json::Find(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return Errorf("%s: want a list", key);
  std::vector<T> items;
  for (const Json& item : *v) {
    auto parsed = from_json(item);
    if (!parsed) return Fail(parsed.error().Wrap(std::string(key)));
    items.push_back(std::move(*parsed));
  }
  out = std::move(items);
  return {};
}

Result<std::string> TextFromJson(const Json& j) {
  if (!j.is_string()) return Fail("want a string");
  return j.get<std::string>();
}

// Writes an unset list as null and an empty one as [], the two states that ReadList tells apart.
template <class T>
OrderedJson ListJson(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  OrderedJson arr = OrderedJson::array();
  for (const auto& item : *list) {
    if constexpr (std::is_same_v<T, std::string>) {
      arr.push_back(item);
    } else {
      arr.push_back(proto::ToJson(item));
    }
  }
  return arr;
}

}  // namespace

// Fields read before a bad value are already stored in c, so after an error c is half filled and
// should be dropped, as LoadConfig does. Unknown keys are ignored.
Result<> Decode(const Json& obj, Config& c) {
  if (!obj.is_object()) return Fail("want a JSON object");
  ORV_TRY(json::Read(obj, "host_id", c.HostID));
  ORV_TRY(json::Read(obj, "name", c.Name));
  ORV_TRY(json::Read(obj, "mode", c.Mode));
  ORV_TRY(json::Read(obj, "port", c.Port));
  ORV_TRY(json::Read(obj, "bitrate_kbps", c.BitrateK));
  ORV_TRY(json::Read(obj, "fps", c.FPS));
  ORV_TRY(json::Read(obj, "codec", c.Codec));
  ORV_TRY(ReadList(obj, "paired", c.Paired, proto::DeviceFromJson));
  ORV_TRY(json::Read(obj, "account_url", c.AccountURL));
  ORV_TRY(json::Read(obj, "account_email", c.AccountEm));
  ORV_TRY(json::Read(obj, "account_token", c.AccountTok));
  ORV_TRY(json::Read(obj, "account_key", c.AccountKey));
  ORV_TRY(ReadList(obj, "account_trusted", c.AcctTrust, proto::DeviceFromJson));
  ORV_TRY(ReadList(obj, "invites", c.Invites, proto::InviteFromJson));
  ORV_TRY(ReadList(obj, "support_tokens", c.SupportTokens, proto::SupportTokenFromJson));
  ORV_TRY(ReadList(obj, "gate_ips", c.GateIPs, TextFromJson));
  if (const Json* ports = json::Find(obj, "udp_ports"); ports && !ports->is_null()) {
    // A fixed pair: missing entries stay 0, extra entries are ignored.
    if (!ports->is_array()) return Fail("udp_ports: want a list of 2 integers");
    for (size_t i = 0; i < ports->size() && i < 2; ++i) {
      auto n = json::WholeNumber((*ports)[i]);
      // The range is checked before the cast to int, so 3000000000 is refused and not wrapped.
      if (!n || *n < INT32_MIN || *n > INT32_MAX) return Fail("udp_ports: want integers");
      c.UDPPorts[i] = int(*n);
    }
  }
  ORV_TRY(json::Read(obj, "paused", c.Paused));
  ORV_TRY(json::Read(obj, "encoder", c.Encoder));
  ORV_TRY(json::Read(obj, "max_height", c.MaxHeight));
  ORV_TRY(json::Read(obj, "start_monitor", c.StartMon));
  ORV_TRY(json::Read(obj, "no_audio", c.NoAudio));
  ORV_TRY(json::Read(obj, "show_bar", c.ShowBar));
  return {};
}

// Zero and the empty string count as not set: a stored fps of 0 becomes 60.
void ApplyDefaults(Config& c, const std::string& host_name) {
  if (c.HostID.empty()) c.HostID = randHex(8);
  if (c.Name.empty()) c.Name = host_name;
  // An unknown word also ends up as "local", the mode in which Allowed accepts fewer addresses.
  if (c.Mode != "remote") c.Mode = "local";
  if (c.Port == 0) c.Port = kDefaultPort;
  if (c.BitrateK == 0) c.BitrateK = 20000;
  if (c.FPS == 0) c.FPS = 60;
  if (c.Codec.empty()) c.Codec = "h264";
  if (c.AccountURL.empty()) c.AccountURL = kDefaultAccountURL;
  // Only an unset list gets the default gate; a stored empty list stays empty.
  if (!c.GateIPs) c.GateIPs = std::vector<std::string>{kDefaultGateIP};
  // The first port decides for the pair: [0, 5001] is replaced as a whole, while [5000, 0] stays
  // as it is.
  if (c.UDPPorts[0] == 0) c.UDPPorts = kDefaultUDPPorts;
}

// The caller must hold mu_. The account email, token and key are left out when empty, and the Read
// calls in Decode look for the same key names, so a renamed key has to change in both places.
std::string Config::EncodeLocked() const {
  OrderedJson j;
  j["host_id"] = HostID;
  j["name"] = Name;
  j["mode"] = Mode;
  j["port"] = Port;
  j["bitrate_kbps"] = BitrateK;
  j["fps"] = FPS;
  j["codec"] = Codec;
  j["paired"] = ListJson(Paired);
  j["account_url"] = AccountURL;
  if (!AccountEm.empty()) j["account_email"] = AccountEm;
  if (!AccountTok.empty()) j["account_token"] = AccountTok;
  if (!AccountKey.empty()) j["account_key"] = AccountKey;
  j["account_trusted"] = ListJson(AcctTrust);
  j["invites"] = ListJson(Invites);
  j["support_tokens"] = ListJson(SupportTokens);
  j["gate_ips"] = ListJson(GateIPs);
  j["udp_ports"] = OrderedJson::array({UDPPorts[0], UDPPorts[1]});
  j["paused"] = Paused;
  j["encoder"] = Encoder;
  j["max_height"] = MaxHeight;
  j["start_monitor"] = StartMon;
  j["no_audio"] = NoAudio;
  j["show_bar"] = ShowBar;
  return j.dump(1);
}

Result<> Config::Save() {
  // Held across the write so that saves never interleave and an older encoding never lands
  // after a newer one.
  std::lock_guard lock(mu_);
  // Mode 0600 asks for access by the owner alone, as the text includes the account token and key.
  return files::WriteAtomic(path_, EncodeLocked(), 0600);
}

Result<std::unique_ptr<Config>> LoadConfig(const std::string& dir) {
  ORV_TRY(files::MakeDirs(dir, 0700));
  auto cfg = std::make_unique<Config>();
  cfg->path_ = files::Join(dir, kFileName);
  auto text = files::ReadAll(cfg->path_);
  // A missing file is normal on a first start. Any other read error, like bad JSON or a bad value
  // below, returns before Save, so the existing file is not overwritten with defaults.
  if (!text && !text.error().Is(files::kNotFound)) return Fail(text.error());
  if (text) {
    Json obj = Json::parse(*text, nullptr, false);
    if (obj.is_discarded()) return Errorf("%s: invalid JSON", cfg->path_);
    if (auto decoded = Decode(obj, *cfg); !decoded) {
      return Fail(decoded.error().Wrap(cfg->path_));
    }
  }
  ApplyDefaults(*cfg, files::HostName());
  // Saving at once keeps a newly drawn host_id the same at the next start.
  ORV_TRY(cfg->Save());
  return cfg;
}

bool Allowed(std::string_view mode, const std::optional<IP>& ip,
             const std::vector<std::string>& gate_ips) {
  if (!ip) return false;
  for (const auto& gate : gate_ips) {
    auto g = IP::Parse(gate);
    if (g && *g == *ip) return mode == "remote";
  }
  if (ip->IsLoopback() || ip->IsPrivate() || ip->IsLinkLocalUnicast()) return true;
  static const IP kShared = IP::V4(100, 64, 0, 0);
  if (ip->In(kShared, 10)) return mode == "remote";
  return false;
}

// Copies the mode and the gates under the lock and decides after releasing it, so parsing gates
// does not hold up a Save.
bool Config::Allowed(const std::optional<IP>& ip) {
  std::string mode;
  std::vector<std::string> gates;
  {
    std::lock_guard lock(mu_);
    mode = Mode;
    if (GateIPs) gates = *GateIPs;
  }
  return config::Allowed(mode, ip, gates);
}

bool IsLANAddress(const IP& ip) { return ip.Is4() && ip.IsPrivate(); }

std::vector<IP> lanIPs(const std::vector<lan::Interface>& ifaces) {
  std::vector<IP> out;
  for (const auto& iface : ifaces) {
    for (const auto& a : iface.addrs) {
      if (!a.mask.empty() && IsLANAddress(a.ip)) out.push_back(a.ip);
    }
  }
  return out;
}

// A failed interface query gives an empty list, the same as a machine without a private IPv4
// address.
std::vector<IP> lanIPs() {
  auto ifaces = lan::Interfaces();
  return ifaces ? lanIPs(*ifaces) : std::vector<IP>{};
}

}  // namespace orvane::config
