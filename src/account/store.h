// account/store.h: what the sign-in service keeps, behind one small interface.
//
// The handlers (service.cpp) see only this interface; the SQLite store (sqlite_store.cpp) is
// the one implementation today, and a PostgreSQL store can follow without touching them. Every
// method that writes is one transaction of its own: a call that returned success is stored.
// Secrets (device tokens, wait secrets, confirmation codes) reach the store only as their
// hashes (hashToken); the store never sees them in the clear.
//
// Implementations are safe from any thread; callers hold no lock of theirs across a call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvane::account {

inline constexpr std::string_view kViewer = "viewer";
inline constexpr std::string_view kHost = "host";

// A viewer device or a host signed in to an account. A device's id is ours (16 hex digits),
// never the key's, so that one key signed in to two accounts is two devices.
struct Device {
  std::string id;
  int64_t account = 0;
  std::string email;  // the account's
  std::string kind;   // kViewer or kHost
  std::string name;
  std::string key;
  Time created = ZeroTime();
  Time last_seen = ZeroTime();
  std::vector<std::string> ips;  // addresses it was last seen from, newest first
  // Hosts: what the last heartbeat said.
  std::vector<std::string> lan;
  int port = 0;
  std::string fingerprint;
  std::string mode;
  Time last_beat = ZeroTime();
};

// A sign-in waiting for the person to follow the mailed link.
struct Signin {
  std::string id;           // the wait id, given out in the clear (it is not a secret)
  std::string secret_hash;  // hashToken(wait secret)
  std::string code_hash;    // hashToken(confirmation code)
  std::string email;        // lower case
  std::string kind;
  std::string name;
  std::string key;
  std::string ip;             // the address the request came from (limits count by it)
  std::string forwarded_for;  // the browser's address a host's proxy named, shown only
  Time created = ZeroTime();
  // "pending", then "allowed" or "denied" by the link, then "done" once the token was handed
  // out.
  std::string state;
};

// A heartbeat's content.
struct Beat {
  std::string name;
  std::vector<std::string> lan;
  int port = 0;
  std::string fingerprint;
  std::string mode;
};

// Error kinds of the store that handlers answer differently from a broken database.
inline constexpr std::string_view kNotFound = "not found";
inline constexpr std::string_view kConflict = "conflict";

class Store {
 public:
  virtual ~Store() = default;

  virtual Result<> AddSignin(const Signin& s) = 0;
  virtual Result<std::optional<Signin>> FindSignin(const std::string& id) = 0;
  virtual Result<std::optional<Signin>> FindSigninByCode(const std::string& code_hash) = 0;
  // Unconfirmed ("pending") sign-ins made since since, by e-mail and by address.
  virtual Result<int> CountPending(const std::string& email, const std::string& ip, Time since,
                                   int* by_ip) = 0;
  // Moves the sign-in with that code from "pending" to state (checked and changed in one
  // transaction, so of two posts of one code exactly one succeeds): kNotFound when there is
  // none, kConflict when it is no longer pending or was created at or before not_before.
  virtual Result<Signin> Decide(const std::string& code_hash, const std::string& state,
                                Time not_before) = 0;
  // Completes an allowed sign-in: in one transaction marks it "done" and makes (or renews) the
  // device of its key in the e-mail's account (made when new), holding token_hash from now on.
  // kConflict when the sign-in is not "allowed".
  virtual Result<Device> Complete(const std::string& signin_id, const std::string& token_hash,
                                  Time now) = 0;

  // The device a token was issued to; none for unknown and revoked tokens.
  virtual Result<std::optional<Device>> DeviceByToken(const std::string& token_hash) = 0;
  virtual Result<std::optional<Device>> DeviceByID(const std::string& id) = 0;
  // A host in account with key (made when new, renewed otherwise) that holds token_hash.
  virtual Result<Device> Enroll(int64_t account, const std::string& name, const std::string& key,
                                const std::string& token_hash, Time now) = 0;
  // The account's live devices of kind (every kind when empty), oldest first.
  virtual Result<std::vector<Device>> Devices(int64_t account, std::string_view kind) = 0;
  // Stores a heartbeat of host id; kNotFound when it is gone.
  virtual Result<> StoreBeat(const std::string& id, const Beat& beat, const std::string& ip,
                             Time now) = 0;
  // Notes that a device was seen from ip.
  virtual Result<> Seen(const std::string& id, const std::string& ip, Time now) = 0;
  // Revokes the account's device id: its token stops working. kNotFound when the account has
  // no such live device.
  virtual Result<> Revoke(int64_t account, const std::string& id) = 0;
};

// Opens (creating and migrating as needed) the SQLite database at path, in WAL mode.
Result<std::unique_ptr<Store>> OpenSQLite(const std::string& path);

}  // namespace orvane::account
