/*
 * Signs authentication payloads with throwaway device keys and checks what VerifyDevice accepts
 * and which error it returns otherwise. One test rewrites a good signature into its equivalent
 * second form and expects both to verify; the other runs a table of altered keys, signatures and
 * payloads against exact error messages.
 */
#include "host/verify.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "host/device_key.h"
#include "support/matchers.h"

namespace orvane::host {
namespace {

using testing::DeviceKey;

// The same signature with s replaced by n - s (the other of the two valid forms).
std::string FlipS(const std::string& sig_text) {
  // The decoded signature is r followed by s, 32 big-endian bytes each, so s starts at offset 32.
  // n is the order of the P-256 group.
  std::string raw = *crypto::Unbase64(sig_text);
  BIGNUM* n = nullptr;
  BN_hex2bn(&n, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
  BN_sub(s, n, s);
  // Padding to 32 bytes keeps leading zeros; a shorter s would otherwise leave old bytes behind
  // and be misaligned.
  BN_bn2binpad(s, reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  BN_free(s);
  BN_free(n);
  return crypto::Base64(raw);
}

TEST(VerifyDevice, AcceptsHighAndLowSLikeBrowsersSend) {
  // WebCrypto in Chromium sends either form, about half the time each.
  DeviceKey key;
  const std::string payload = AuthPayload("0123456789abcdef", "00112233445566778899aabbccddeeff");
  std::string sig = key.Sign(payload);
  std::string flipped = FlipS(sig);
  // n is odd, so s and n - s can never be equal.
  ASSERT_NE(flipped, sig);
  EXPECT_TRUE(VerifyDevice(key.Public(), sig, payload).has_value());
  EXPECT_TRUE(VerifyDevice(key.Public(), flipped, payload).has_value());
  // The flipped form must still be bound to its payload: one extra character has to fail.
  EXPECT_FALSE(VerifyDevice(key.Public(), flipped, payload + "0").has_value());
}

TEST(VerifyDevice, AcceptsTheViewersSignatureAndNamesEachFailure) {
  DeviceKey key;
  DeviceKey p384("P-384");
  DeviceKey ed = DeviceKey::Ed25519();
  const std::string payload = AuthPayload("0123456789abcdef", "00112233445566778899aabbccddeeff");
  const std::string other = AuthPayload("0123456789abcdef", "ffeeddccbbaa99887766554433221100");
  std::string sig = key.Sign(payload);
  // 64 raw bytes make 22 base64 groups of 4 characters, padding included: 88.
  ASSERT_EQ(sig.size(), 88u);
  std::string raw = *crypto::Unbase64(sig);

  // Rows start from the valid key, signature and payload and vary what they test. The P-384 row
  // brings a signature from its own key, yet the error expected is about the key.
  struct Case {
    const char* what;
    std::string key, sig, payload;
    std::string error;  // empty: verifies
  } cases[] = {
      {"valid", key.Public(), sig, payload, ""},
      {"other nonce", key.Public(), sig, other, "signature does not match"},
      {"other key", DeviceKey().Public(), sig, payload, "signature does not match"},
      {"65 bytes", key.Public(), crypto::Base64(raw + "x"), payload, "bad signature"},
      {"DER signature", key.Public(), crypto::Base64(key.SignDER(payload)), payload,
       "bad signature"},
      {"signature not base64", key.Public(), "not base64!", payload, "bad signature"},
      {"zero signature", key.Public(), crypto::Base64(std::string(64, '\0')), payload,
       "signature does not match"},
      {"P-384 key", p384.Public(), p384.Sign(payload, 48), payload, "need a P-256 key"},
      {"Ed25519 key", ed.Public(), sig, payload, "need a P-256 key"},
      {"key not base64", "%%%", sig, payload, "bad key"},
      {"key not a key", crypto::Base64("hello"), sig, payload, "bad key"},
      {"empty key", "", sig, payload, "bad key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = VerifyDevice(c.key, c.sig, c.payload);
    if (c.error.empty()) {
      EXPECT_THAT(r, IsOk());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Pins the exact signed text, since signing and verifying with the same helper would not notice
  // a changed format.
  EXPECT_EQ(payload, "orvane-remote-auth:0123456789abcdef:00112233445566778899aabbccddeeff");
}

}  // namespace
}  // namespace orvane::host
