// app/store.h: the viewer application's settings file (app.json) and its device key.
//
// One Store per process, opened by the program entry before anything else of the application
// starts, then shared by the application core and the window. Every access to the settings
// takes the store's lock, and the file is written while it is held, so the file always holds a
// complete state. The key is set inside OpenStore before the store is shared and only read
// afterwards, so PublicKey, KeyID and Sign take no lock and are safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace orvane::app {

// One host that was seen on the local network, keyed in persisted::known by its id.
struct Known {
  std::string id;
  std::string name;
  std::string fingerprint;  // as first seen: pinned until the entry is forgotten
  std::string addr;
  int port = 0;
  std::string mac;  // left out of the file when empty
  int mons = 0;     // left out of the file when 0
  Time last_seen = ZeroTime();
  bool operator==(const Known&) const = default;
};

// The viewer preferences; the member initialisers are the defaults.
struct ClientSettings {
  bool overlay = false;
  bool start_full = true;
  std::string decoder = "auto";
  bool vsync = false;
  bool pass_keys = false;
  double volume = 1.0;
  bool muted = false;
  bool pads = true;
  bool mouse_lock = false;
  bool immersive_all = false;

  // Every preference at its zero value (false, empty, 0): what a JSON object without them
  // decodes to.
  static ClientSettings Zero();
  bool IsZero() const { return *this == Zero(); }
  bool operator==(const ClientSettings&) const = default;
};

// The content of app.json.
struct persisted {
  std::string device_key;
  std::string device_name;
  std::string account_url;
  std::string email;
  std::string token;
  std::map<std::string, Known> known;
  ClientSettings client;
  bool local_only = false;
};

// The sign-in service used when app.json names none.
inline constexpr std::string_view kDefaultAccountURL = "https://account.orvane.net";
// The longest device name kept, in bytes.
inline constexpr size_t kMaxDeviceName = 40;

// JSON forms, keys in the file's order (client settings are decoded from zero values, as the
// file may leave any of them out). A value of the wrong type is an error naming its key.
OrderedJson EncodeClient(const ClientSettings& c);
Result<ClientSettings> DecodeClient(const Json& v);
OrderedJson EncodePersisted(const persisted& p);
Result<persisted> DecodePersisted(std::string_view text);
// The file's text: one-space indentation, no prefix.
std::string FileText(const persisted& p);

// RFC 3339 with the local zone offset and as many fraction digits as needed.
std::string FormatLocalTime(Time t);

// text cut to at most max bytes without splitting a UTF-8 character.
std::string CutUTF8(std::string_view text, size_t max);

// The application data folder for a profile: "app" (or "app-" + profile) inside OrvaneRemote
// in the user's configuration folder.
Result<std::string> DataDir(std::string_view profile);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A copy of the settings (known copied entry by entry).
  persisted Get() const;
  // Calls fn with the live settings under the lock, then writes the file. A failed write is
  // logged and not reported: the change stays in memory and the next write carries it. fn must
  // not call back into the store.
  void Update(const std::function<void(persisted&)>& fn);

  // The device's public key: standard base64 of its DER SubjectPublicKeyInfo.
  const std::string& PublicKey() const { return public_key_; }
  // The device id: 12 lower-case hex digits from the public key text.
  const std::string& KeyID() const { return key_id_; }
  // ECDSA P-256 over SHA-256 of text: r||s, 32 bytes each, standard base64 (88 characters).
  std::string Sign(std::string_view text) const;

  const std::string& path() const { return path_; }

 private:
  friend Result<std::shared_ptr<Store>> OpenStore(const std::string& dir);
  Store() = default;
  Result<> saveLocked() REQUIRES(mu_);

  mutable Mutex mu_;
  std::string path_;
  persisted p_ GUARDED_BY(mu_);
  EVP_PKEY* key_ = nullptr;
  std::string public_key_;
  std::string key_id_;
};

// Opens (or creates) app.json in dir: the folder is made (mode 0700), a missing file starts
// empty, unset values get their defaults, a damaged device key is replaced, and the file is
// written once. A parse error leaves the file as it is.
Result<std::shared_ptr<Store>> OpenStore(const std::string& dir);

}  // namespace orvane::app
