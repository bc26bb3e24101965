/*
 * Loads, completes and saves the application's settings, and signs texts with the device key kept
 * among them. On opening, the file text is decoded into a persisted value, gaps are filled with
 * defaults, the key is parsed or generated, and the result is written back. Later changes run
 * under the store's mutex and go out through the same encoder to an atomic file write. The
 * decoders and encoders must name the same JSON keys, or a value is lost on the next save. Signing
 * uses the parsed key, not the text in the settings.
 */
#include "app/store.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"

namespace orvane::app {
namespace {

constexpr std::string_view kFileName = "app.json";

#if defined(_WIN32)
constexpr std::string_view kOSName = "Windows PC";
#elif defined(__ANDROID__)
constexpr std::string_view kOSName = "Android";
#else
constexpr std::string_view kOSName = "Linux PC";
#endif

Result<> ReadInt(const Json& obj, std::string_view key, int& out) {
  return json::Read(obj, key, out);
}

// Errors name no entry here; DecodePersisted puts the entry's id in front of them. An empty
// last_seen leaves the zero time of a new Known.
Result<Known> DecodeKnown(const Json& v) {
  if (!v.is_object()) return Fail("not an object");
  Known k;
  ORV_TRY(json::Read(v, "id", k.id));
  ORV_TRY(json::Read(v, "name", k.name));
  ORV_TRY(json::Read(v, "fingerprint", k.fingerprint));
  ORV_TRY(json::Read(v, "addr", k.addr));
  ORV_TRY(ReadInt(v, "port", k.port));
  ORV_TRY(json::Read(v, "mac", k.mac));
  ORV_TRY(ReadInt(v, "mons", k.mons));
  std::string seen;
  ORV_TRY(json::Read(v, "last_seen", seen));
  if (!seen.empty()) {
    auto t = ParseTime(seen);
    if (!t) return Errorf("last_seen: not an RFC 3339 time: %q", seen);
    k.last_seen = *t;
  }
  return k;
}

OrderedJson EncodeKnown(const Known& k) {
  OrderedJson o;
  o["id"] = k.id;
  o["name"] = k.name;
  o["fingerprint"] = k.fingerprint;
  o["addr"] = k.addr;
  o["port"] = k.port;
  if (!k.mac.empty()) o["mac"] = k.mac;
  if (k.mons != 0) o["mons"] = k.mons;
  o["last_seen"] = FormatLocalTime(k.last_seen);
  return o;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The P-256 key inside a PKCS #8 text, or none: a damaged or foreign key is replaced without a
// word, so every failure here is simply "no key".
Pkey ParseDeviceKey(std::string_view b64) {
  auto der = crypto::Unbase64(b64);
  if (!der || der->empty()) return nullptr;
  // d2i moves the pointer it is given past the parsed bytes, so it gets its own variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der->size()));
  if (!p8) return nullptr;
  Pkey key(EVP_PKCS82PKEY(p8));
  // EVP_PKCS82PKEY builds a separate key object, so the container is freed whether or not that
  // worked.
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return nullptr;
  // Hosts verify P-256 only: a key on another curve would sign answers none of them accepts.
  char curve[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key.get(), curve, sizeof curve, &len) != 1 ||
      std::string_view(curve) != "prime256v1") {
    return nullptr;
  }
  return key;
}

Result<std::string> EncodePKCS8(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (!p8) return Fail("encode device key: pkcs8 failed");
  // A null pointer makes i2d allocate the buffer itself; it must go back through OPENSSL_free once
  // copied.
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (n <= 0) return Fail("encode device key: der failed");
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return crypto::Base64(out);
}

// An empty result stands for failure; OpenStore checks for it before it derives the key id.
std::string EncodeSPKI(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return crypto::Base64(out);
}

}  // namespace

// Resets the members whose initialiser is not already false, empty or 0. A new preference with
// another default needs a line here too, or IsZero and the decoding of a file without that key
// would go wrong.
ClientSettings ClientSettings::Zero() {
  ClientSettings c;
  c.start_full = false;
  c.decoder.clear();
  c.volume = 0;
  c.pads = false;
  return c;
}

OrderedJson EncodeClient(const ClientSettings& c) {
  OrderedJson o;
  o["overlay"] = c.overlay;
  o["start_full"] = c.start_full;
  o["decoder"] = c.decoder;
  o["vsync"] = c.vsync;
  o["pass_keys"] = c.pass_keys;
  o["volume"] = c.volume;
  o["muted"] = c.muted;
  o["pads"] = c.pads;
  o["mouse_lock"] = c.mouse_lock;
  o["immersive_all"] = c.immersive_all;
  return o;
}

// Starts from zero values, not from the defaults: {"volume": 0.5} gives volume 0.5 but start_full
// false and an empty decoder. A JSON null counts as an object with no members.
Result<ClientSettings> DecodeClient(const Json& v) {
  ClientSettings c = ClientSettings::Zero();
  if (v.is_null()) return c;
  if (!v.is_object()) return Fail("client: not an object");
  ORV_TRY_WRAP(json::Read(v, "overlay", c.overlay), "client");
  ORV_TRY_WRAP(json::Read(v, "start_full", c.start_full), "client");
  ORV_TRY_WRAP(json::Read(v, "decoder", c.decoder), "client");
  ORV_TRY_WRAP(json::Read(v, "vsync", c.vsync), "client");
  ORV_TRY_WRAP(json::Read(v, "pass_keys", c.pass_keys), "client");
  ORV_TRY_WRAP(json::Read(v, "volume", c.volume), "client");
  ORV_TRY_WRAP(json::Read(v, "muted", c.muted), "client");
  ORV_TRY_WRAP(json::Read(v, "pads", c.pads), "client");
  ORV_TRY_WRAP(json::Read(v, "mouse_lock", c.mouse_lock), "client");
  ORV_TRY_WRAP(json::Read(v, "immersive_all", c.immersive_all), "client");
  return c;
}

OrderedJson EncodePersisted(const persisted& p) {
  OrderedJson o;
  o["device_key"] = p.device_key;
  o["device_name"] = p.device_name;
  o["account_url"] = p.account_url;
  // Email and token appear in the file only when set; the decoder leaves an absent one empty.
  if (!p.email.empty()) o["email"] = p.email;
  if (!p.token.empty()) o["token"] = p.token;
  OrderedJson known = OrderedJson::object();
  for (const auto& [id, k] : p.known) known[id] = EncodeKnown(k);  // std::map: sorted keys
  o["known"] = std::move(known);
  o["client"] = EncodeClient(p.client);
  o["local_only"] = p.local_only;
  return o;
}

Result<persisted> DecodePersisted(std::string_view text) {
  Json v = ORV_TRY(json::Parse(text));
  if (!v.is_object()) return Fail("app.json is not a JSON object");
  persisted p;
  ORV_TRY(json::Read(v, "device_key", p.device_key));
  ORV_TRY(json::Read(v, "device_name", p.device_name));
  ORV_TRY(json::Read(v, "account_url", p.account_url));
  ORV_TRY(json::Read(v, "email", p.email));
  ORV_TRY(json::Read(v, "token", p.token));
  if (const Json* known = json::Find(v, "known"); known && !known->is_null()) {
    if (!known->is_object()) return Fail("known: not an object");
    for (const auto& [id, entry] : known->items()) {
      // The map key is the member's name in the JSON object, not the id field inside the entry.
      p.known[id] = ORV_TRY_WRAP(DecodeKnown(entry), "known " + Quote(id));
    }
  }
  if (const Json* client = json::Find(v, "client")) {
    p.client = ORV_TRY(DecodeClient(*client));
  } else {
    // An absent object must give zero values like an empty one, since OpenStore takes all-zero
    // settings as the sign to put in the defaults.
    p.client = ClientSettings::Zero();
  }
  ORV_TRY(json::Read(v, "local_only", p.local_only));
  return p;
}

std::string FileText(const persisted& p) { return EncodePersisted(p).dump(1); }

std::string FormatLocalTime(Time t) {
  // The zone offset at t: the local broken-down time read back as if it were UTC, minus t.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = std::time_t(secs.time_since_epoch().count());
  std::tm tm{};
  files::LocalTime(tt, &tm);
  std::chrono::year_month_day ymd{std::chrono::year(tm.tm_year + 1900),
                                  std::chrono::month(unsigned(tm.tm_mon + 1)),
                                  std::chrono::day(unsigned(tm.tm_mday))};
  auto local = std::chrono::sys_days(ymd) + std::chrono::hours(tm.tm_hour) +
               std::chrono::minutes(tm.tm_min) + std::chrono::seconds(tm.tm_sec);
  // For 12:00:00 UTC in a zone two hours ahead, the local fields read 14:00:00 and the offset is
  // 120 minutes.
  auto offset = std::chrono::duration_cast<std::chrono::minutes>(local - secs);
  // Shifting t by the offset makes the UTC formatter print the local clock, with the fraction of t
  // kept; the "Z" is then swapped for the real offset.
  std::string text = FormatTime(t + offset);  // ends in "Z"
  if (offset.count() == 0) return text;
  text.pop_back();
  int64_t m = offset.count();
  char sign = m < 0 ? '-' : '+';
  // The sign is taken first so that division works on a positive number: -210 gives "-", 210 / 60
  // = 3 and 210 % 60 = 30, hence "-03:30".
  if (m < 0) m = -m;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, int(m / 60), int(m % 60));
  return text + buf;
}

std::string CutUTF8(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[n] is the first byte cut off, and it exists because the text is longer than max. For "aé"
  // (3 bytes) and max 2, that byte is the second half of "é", so n steps back to 1 and "a"
  // remains.
  size_t n = max;
  // Step back over continuation bytes to the start of the character that would be split.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

Result<std::string> DataDir(std::string_view profile) {
  std::string base = ORV_TRY_WRAP(paths::UserConfigDir(), "settings folder");
  std::string name = profile.empty() ? "app" : "app-" + std::string(profile);
  return files::Join(files::Join(base, "OrvaneRemote"), name);
}

Store::~Store() { EVP_PKEY_free(key_); }

persisted Store::Get() const {
  MutexLock lock(mu_);
  return p_;
}

void Store::Update(const std::function<void(persisted&)>& fn) {
  MutexLock lock(mu_);
  fn(p_);
  if (auto saved = saveLocked(); !saved) {
    // The change stays in memory and the next successful write carries it; say why it did not
    // reach the disk, since nobody else will.
    log::Printf("settings: %v", saved.error());
  }
}

// Reads p_, so the caller must hold the lock. Mode 0600 keeps the file to its owner, as it holds
// the private key and the sign-in token.
Result<> Store::saveLocked() { return files::WriteAtomic(path_, FileText(p_), 0600); }

std::string Store::Sign(std::string_view text) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string der;
  size_t len = 0;
  // The call with a null buffer only asks for the greatest possible size. A DER signature can be
  // shorter than that, so the second call sets len to the real length and der is trimmed to it.
  if (md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
      EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size()) == 1) {
    der.resize(len);
    if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
      // Empties der below, which leads to the abort.
      len = 0;
    }
    der.resize(len);
  }
  EVP_MD_CTX_free(md);
  // A signing failure with a key that OpenStore made or checked is a broken invariant.
  if (der.empty()) std::abort();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
  if (!sig) std::abort();
  // DER integers have no fixed width, so r and s are each padded on the left to 32 bytes: a
  // 31-byte r gets one leading zero byte. Without this the reader could not tell where s begins.
  unsigned char rs[64];
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32);
  ECDSA_SIG_free(sig);
  return crypto::Base64(std::string_view(reinterpret_cast<char*>(rs), sizeof rs));
}

Result<std::shared_ptr<Store>> OpenStore(const std::string& dir) {
  ORV_TRY(files::MakeDirs(dir, 0700));
  // The constructor is private and open to this friend function only, which rules out make_shared.
  std::shared_ptr<Store> s(new Store());
  s->path_ = files::Join(dir, kFileName);
  persisted p;
  auto text = files::ReadAll(s->path_);
  if (text) {
    p = ORV_TRY_WRAP(DecodePersisted(*text), s->path_);
  } else if (!text.error().Is(files::kNotFound)) {
    // Only a missing file may start empty. Going on after another read error would end in writing
    // fresh settings over a file that exists.
    return Fail(text.error());
  } else {
    p.client = ClientSettings::Zero();
  }
  if (p.device_name.empty()) p.device_name = TrimSpace(files::HostName());
  if (p.device_name.empty()) p.device_name = kOSName;
  if (p.account_url.empty()) p.account_url = kDefaultAccountURL;
  // Replaces the preferences only as a whole: a file whose client object holds nothing but
  // "vsync": true is not zero, so it keeps volume 0 rather than getting 1.0.
  if (p.client.IsZero()) p.client = ClientSettings();

  Pkey key;
  if (!p.device_key.empty()) key = ParseDeviceKey(p.device_key);
  if (!key) {
    // A new key also means a new public key and device id, as both are derived from it below.
    key.reset(EVP_EC_gen("P-256"));
    if (!key) return Fail("make device key: key generation failed");
    p.device_key = ORV_TRY(EncodePKCS8(key.get()));
  }
  s->public_key_ = EncodeSPKI(key.get());
  if (s->public_key_.empty()) return Fail("device key: cannot encode the public key");
  s->key_id_ = keyID(s->public_key_);
  // Ownership passes to the store, whose destructor frees the key; until here an early return
  // leaves that to Pkey.
  s->key_ = key.release();

  // Declared after s, so on a failed save the mutex is released before the store that contains it
  // is destroyed.
  MutexLock lock(s->mu_);
  s->p_ = std::move(p);
  // Puts a new key and the filled-in defaults on disk. Unlike in Update, a failed write here is
  // returned, and no store is opened.
  ORV_TRY(s->saveLocked());
  return s;
}

}  // namespace orvane::app
