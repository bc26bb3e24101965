// proto/signal.h: the signalling message both ends speak over the WebSocket.
//
// One message is one text frame holding one JSON object. Every key except `t` is left out when
// empty (empty text, empty list, zero number); keys the receiver does not know are ignored; keys
// are matched without regard to letter case; a value of the wrong type makes the whole message
// undecodable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "proto/monitor.h"

namespace orvane::proto {

// One person in a session's roster.
struct RosterEntry {
  std::string Name;
  std::string Email;  // left out when empty
  bool Guest = false;
  std::string Perm;
  int Pad = 0;
  bool You = false;
  bool operator==(const RosterEntry&) const = default;
};

struct Msg {
  std::string T;
  std::string Key;
  std::string Sig;
  std::string Name;
  std::string Code;
  std::string SDP;
  std::string Nonce;
  std::string Host;
  std::string HostID;
  std::string Error;
  std::vector<Monitor> Monitors;
  std::string Session;
  std::string Perm;
  std::string Invite;
  std::string Codec;
  std::string Token;
  std::vector<RosterEntry> Roster;
  int Start = 0;
  bool operator==(const Msg&) const = default;
};

OrderedJson ToJson(const RosterEntry& r);
Result<RosterEntry> RosterEntryFromJson(const Json& j);

// The JSON text of one message, keys in record order.
std::string Encode(const Msg& m);
// Decodes one message; an error when the text is not a JSON object of this record.
Result<Msg> DecodeMsg(std::string_view text);

}  // namespace orvane::proto
