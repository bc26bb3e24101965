// proto/device.h: the stored records of trusted devices, invites and support tokens.
#pragma once

#include <string>

#include "base/json.h"

namespace orvane::proto {

// A trusted device: paired by code ("paired") or trusted through the account ("account").
struct Device {
  std::string ID;
  std::string Name;
  std::string Key;
  std::string Source;
  Time Added = ZeroTime();
};

// A guest invite link; only the hash of its secret is kept.
struct Invite {
  std::string ID;
  std::string Hash;
  std::string Note;
  Time Created = ZeroTime();
  Time Expires = ZeroTime();
};

// A support package issued; only the hash of its token is kept.
struct SupportToken {
  std::string ID;
  std::string Name;
  std::string Hash;
  Time Created = ZeroTime();
};

OrderedJson ToJson(const Device& d);
OrderedJson ToJson(const Invite& i);
OrderedJson ToJson(const SupportToken& t);
Result<Device> DeviceFromJson(const Json& j);
Result<Invite> InviteFromJson(const Json& j);
Result<SupportToken> SupportTokenFromJson(const Json& j);

// Reads a time field (RFC 3339 text); absent or null leaves it.
Result<> ReadTime(const Json& obj, std::string_view key, Time& out);

}  // namespace orvane::proto
