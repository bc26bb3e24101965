// The application's settings file and device key: first start, defaults, damaged files and keys,
// the file's form, and signatures the host's verifier accepts.
#include "app/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "host/verify.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace orvane::app {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The store tests open a store in a temporary folder, mostly through Open, and compare three views
// of it: the values in memory, the text of app.json and what a second opening reads back. Opening
// already writes the file, with defaults filled in and a device key made where none was usable. A
// damaged key is replaced, whereas a damaged file makes opening fail. The remaining tests cover
// time text, cutting UTF-8 and the folder name.
std::shared_ptr<Store> Open(const std::string& dir) {
  auto s = OpenStore(dir);
  EXPECT_THAT(s, IsOk());
  // A failed opening gives null, so callers assert the result before using it.
  return s ? *s : nullptr;
}

int Mode(const std::string& path) {
  // Zeroed first, so a path that cannot be read gives mode 0 and fails the comparison.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return int(st.st_mode & 0777);
}

TEST(Store, FirstStartMakesTheFolderAndTheFileWithDefaults) {
  TempDir tmp;
  // None of the three levels exists yet, so opening has to create the parents too.
  std::string dir = tmp / "a/b/app";
  auto s = Open(dir);
  ASSERT_TRUE(s);
  EXPECT_EQ(Mode(dir), 0700);
  EXPECT_EQ(Mode(dir + "/app.json"), 0600);
  EXPECT_FALSE(std::filesystem::exists(dir + "/app.json.tmp"));

  std::string text = ReadFile(dir + "/app.json");
  // ordered_json keeps the keys in file order; the plain json type would sort them and hide a
  // change of order.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // An exact list, so it also shows that an empty token is not written.
  EXPECT_THAT(keys, ::testing::ElementsAre("device_key", "device_name", "account_url", "known",
                                           "client", "local_only"));
  EXPECT_EQ(j["device_name"], files::HostName());
  EXPECT_EQ(j["account_url"], std::string(kDefaultAccountURL));
  EXPECT_EQ(j["known"], nlohmann::ordered_json::object());
  EXPECT_EQ(j["local_only"], false);
  EXPECT_EQ(j["client"].dump(),
            R"({"overlay":false,"start_full":true,"decoder":"auto","vsync":false,)"
            R"("pass_keys":false,"volume":1.0,"muted":false,"pads":true,"mouse_lock":false,)"
            R"("immersive_all":false})");
  // One space per level, no prefix.
  EXPECT_EQ(text.substr(0, 16), "{\n \"device_key\":");
  EXPECT_NE(text.find("\n  \"overlay\": false"), std::string::npos);

  // The id is the short form of the public key, so it stays the same as long as the key does.
  EXPECT_THAT(s->KeyID(), ::testing::MatchesRegex("[0-9a-f]{12}"));
  EXPECT_EQ(s->KeyID(), keyID(s->PublicKey()));
}

// A client block with nothing set is treated as absent and gets the defaults. As soon as one
// preference is set, the block is taken as it stands and missing fields are zero: with only muted
// set, volume is 0 and not the default 1.0.
TEST(Store, LoadingFillsDefaultsAndNormalisesWhatTheFileLeftOpen) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const persisted&)> check;
  } cases[] = {
      {"empty client", R"({"client":{}})",
       [](const persisted& p) { EXPECT_EQ(p.client, ClientSettings()); }},
      {"all-zero client",
       R"({"client":{"overlay":false,"start_full":false,"decoder":"","vsync":false,"volume":0,)"
       R"("pads":false}})",
       [](const persisted& p) { EXPECT_EQ(p.client, ClientSettings()); }},
      {"one preference set keeps the rest at zero", R"({"client":{"muted":true}})",
       [](const persisted& p) {
         ClientSettings want = ClientSettings::Zero();
         want.muted = true;
         EXPECT_EQ(p.client, want);
       }},
      {"known null", R"({"known":null})", [](const persisted& p) { EXPECT_TRUE(p.known.empty()); }},
      {"unknown keys ignored, names kept", R"({"extra":[1,2],"device_name":"Den PC"})",
       [](const persisted& p) { EXPECT_EQ(p.device_name, "Den PC"); }},
      {"account and known entries kept",
       R"({"account_url":"https://acct.example","email":"a@b.c","token":"t1","known":{"h1":)"
       R"({"id":"h1","name":"Den","fingerprint":"ab","addr":"10.0.0.2","port":27800,)"
       R"("mac":"0a:0b:0c:0d:0e:0f","mons":2,"last_seen":"2026-01-02T03:04:05.5+01:00"}}})",
       [](const persisted& p) {
         EXPECT_EQ(p.account_url, "https://acct.example");
         EXPECT_EQ(p.token, "t1");
         // Asserted, because at() below would throw on a missing entry.
         ASSERT_EQ(p.known.count("h1"), 1u);
         const Known& k = p.known.at("h1");
         EXPECT_EQ(k.port, 27800);
         EXPECT_EQ(k.mac, "0a:0b:0c:0d:0e:0f");
         EXPECT_EQ(k.mons, 2);
         // The time is kept as an instant: 03:04:05.5 at +01:00 is 02:04:05.5 in UTC.
         EXPECT_EQ(FormatTime(k.last_seen), "2026-01-02T02:04:05.5Z");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    WriteFile(tmp / "app.json", c.file);
    auto s = Open(tmp.path());
    ASSERT_TRUE(s);
    c.check(s->Get());
    // What was loaded is what was written back.
    auto again = DecodePersisted(ReadFile(tmp / "app.json"));
    ASSERT_THAT(again, IsOk());
    // Comparing the file text covers all stored fields at once, including the device key that
    // opening has just made.
    EXPECT_EQ(FileText(*again), FileText(s->Get()));
  }
  TempDir tmp;
  WriteFile(tmp / "app.json", R"({"known":null})");
  ASSERT_TRUE(Open(tmp.path()));
  // A null is replaced in the file too, not just in memory.
  EXPECT_NE(ReadFile(tmp / "app.json").find("\"known\": {}"), std::string::npos);
}

// A file that cannot be understood must not be overwritten with defaults, as the account and the
// known computers in it would be lost. The same holds for one wrong type deep inside an otherwise
// valid file.
TEST(Store, ABrokenOrMistypedFileFailsAndIsLeftAsItIs) {
  const char* files[] = {
      R"({"device_name": "x",)",  // cut short
      "[1,2,3]",                  // not an object
      R"({"device_name": 5})",    // wrong type
      R"({"known": {"h": {"port": "x"}}})",
      R"({"client": {"volume": "loud"}})",
      R"({"local_only": "yes"})",
      R"({"known": {"h": {"last_seen": "yesterday"}}})",
  };
  for (const char* text : files) {
    SCOPED_TRACE(text);
    TempDir tmp;
    WriteFile(tmp / "app.json", text);
    auto s = OpenStore(tmp.path());
    EXPECT_FALSE(s);
    EXPECT_EQ(ReadFile(tmp / "app.json"), text);
    // No temporary file either: opening gave up before it began to write.
    EXPECT_FALSE(std::filesystem::exists(tmp / "app.json.tmp"));
  }
}

// Makes a key that is valid PKCS#8 but of a kind the store does not use, so decoding succeeds and
// only the check of the key type can refuse it.
std::string RSAKeyPKCS8() {
  EVP_PKEY* k = EVP_RSA_gen(1024);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
  // Starting from null makes i2d allocate the buffer, which is why it is released with
  // OPENSSL_free after the copy into out.
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  EVP_PKEY_free(k);
  return crypto::Base64(out);
}

TEST(Store, KeepsItsKeyAcrossStartsAndReplacesADamagedOne) {
  TempDir tmp;
  auto first = Open(tmp.path());
  ASSERT_TRUE(first);
  std::string id = first->KeyID();
  std::string key_text = first->Get().device_key;
  auto second = Open(tmp.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->KeyID(), id);
  EXPECT_EQ(second->PublicKey(), first->PublicKey());

  // Each text fails one step later than the one before: at the base64, at the key structure, at
  // the key type.
  const std::string damaged[] = {"not base64!", crypto::Base64("not pkcs8 at all"), RSAKeyPKCS8()};
  for (const auto& bad : damaged) {
    SCOPED_TRACE(bad.substr(0, 20));
    // Overwrites the whole file, so the key from the round before is gone as well.
    WriteFile(tmp / "app.json", nlohmann::json({{"device_key", bad}}).dump());
    auto s = Open(tmp.path());
    ASSERT_TRUE(s);
    EXPECT_NE(s->KeyID(), id);
    EXPECT_NE(s->Get().device_key, bad);
    // The new key is what the file holds now, and it comes back at the next start.
    auto again = Open(tmp.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->KeyID(), s->KeyID());
  }
}

TEST(Store, SignaturesAreFreshAndVerifyWithTheHostsVerifier) {
  TempDir tmp;
  auto s = Open(tmp.path());
  ASSERT_TRUE(s);
  // The payload comes from the host's own function, so the test signs exactly what the host would
  // check.
  std::string payload = host::AuthPayload("host1", "0123456789abcdef0123456789abcdef");
  std::string a = s->Sign(payload), b = s->Sign(payload);
  // 88 characters are the base64 of 64 bytes: 22 groups of 4, the last one padded.
  EXPECT_EQ(a.size(), 88u);
  EXPECT_EQ(b.size(), 88u);
  // Signing the same payload twice gives different texts, so signatures can be checked with the
  // verifier but not by comparing them.
  EXPECT_NE(a, b);
  EXPECT_THAT(host::VerifyDevice(s->PublicKey(), a, payload), IsOk());
  EXPECT_THAT(host::VerifyDevice(s->PublicKey(), b, payload), IsOk());
  EXPECT_FALSE(host::VerifyDevice(s->PublicKey(), a, payload + "x"));
}

TEST(Store, UpdateWritesThroughAndAFailedWriteKeepsTheChangeInMemory) {
  TempDir tmp;
  auto s = Open(tmp.path());
  ASSERT_TRUE(s);
  s->Update([](persisted& p) { p.device_name = "Kitchen"; });
  EXPECT_NE(ReadFile(tmp / "app.json").find("\"Kitchen\""), std::string::npos);

  // A folder where the temporary file should go makes the next write fail: the caller hears
  // nothing, the log does.
  std::filesystem::create_directory(tmp / "app.json.tmp");
  // The entry inside keeps the folder from being removed like an empty one, so the way stays
  // blocked.
  std::filesystem::create_directory(tmp / "app.json.tmp/x");
  TempDir logs;
  auto logf = log::OpenFile(logs / "app.log", 0);
  ASSERT_THAT(logf, IsOk());
  log::SetOutput(*logf);
  s->Update([](persisted& p) { p.device_name = "Attic"; });
  // The log output is shared by the whole process and must not point at this test's file once the
  // test ends.
  log::SetOutput(nullptr);
  EXPECT_THAT(ReadFile(logs / "app.log"), ::testing::HasSubstr("settings: "));
  EXPECT_THAT(ReadFile(logs / "app.log"), ::testing::HasSubstr("app.json.tmp"));
  // Memory and file now differ: the change is in use but would be lost at a restart.
  EXPECT_EQ(s->Get().device_name, "Attic");
  EXPECT_NE(ReadFile(tmp / "app.json").find("\"Kitchen\""), std::string::npos);
  std::filesystem::remove_all(tmp / "app.json.tmp");
  // Each update writes the complete settings, so this one also brings "Attic" to the file although
  // it changes only local_only.
  s->Update([](persisted& p) { p.local_only = true; });
  std::string text = ReadFile(tmp / "app.json");
  EXPECT_NE(text.find("\"Attic\""), std::string::npos);
  EXPECT_NE(text.find("\"local_only\": true"), std::string::npos);
}

// The zone is a setting of the process, and tzset makes a changed TZ take effect. In July Berlin
// is two hours ahead, so 10:00 is shown as 12:00+02:00; under UTC the offset is written as Z.
TEST(Store, TimesCarryTheLocalOffsetAndKnownIsSorted) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  auto t = ParseTime("2026-07-01T10:00:00.25Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatLocalTime(*t), "2026-07-01T12:00:00.25+02:00");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(FormatLocalTime(*t), "2026-07-01T10:00:00.25Z");

  persisted p;
  // Added out of order on purpose; the file lists them by id.
  for (const char* id : {"zeta", "alpha", "mid"}) p.known[id] = Known{.id = id};
  std::string text = FileText(p);
  EXPECT_LT(text.find("\"alpha\""), text.find("\"mid\""));
  EXPECT_LT(text.find("\"mid\""), text.find("\"zeta\""));
}

// max counts bytes. 39 letters and a two-byte character make 41, so the whole character goes and
// 39 bytes remain; with 38 letters it ends exactly at 40 and stays.
TEST(CutUTF8, NeverSplitsACharacter) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {std::string(50, 'a'), 40, std::string(40, 'a')},
      {"short", 40, "short"},
      {std::string(39, 'a') + "\xc3\xa9", 40, std::string(39, 'a')},  // é would straddle
      {std::string(38, 'a') + "\xc3\xa9", 40, std::string(38, 'a') + "\xc3\xa9"},
      {std::string(38, 'a') + "\xe2\x82\xac", 40, std::string(38, 'a')},  // € of 3 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CutUTF8(c.in, c.max), c.want);
  }
}

// An empty profile gives the plain folder; a named one gets its own beside it, so the two do not
// share settings or a device key.
TEST(DataDir, IsAppOrAppDashProfileInOrvaneRemote) {
  TempDir tmp;
  ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
  EXPECT_EQ(DataDir("").value(), tmp.path() + "/OrvaneRemote/app");
  EXPECT_EQ(DataDir("second").value(), tmp.path() + "/OrvaneRemote/app-second");
}

}  // namespace
}  // namespace orvane::app
