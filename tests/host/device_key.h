// A viewer's device key made through OpenSSL the way viewers make theirs: an EC key, its public
// half as standard base64 of the DER SubjectPublicKeyInfo, signatures as base64 of r||s.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"

namespace orvane::testing {

class DeviceKey {
 public:
  // curve: "P-256" for a real viewer; others to test refusals.
  explicit DeviceKey(const char* curve = "P-256")
      : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve), EVP_PKEY_free) {}
  // A key of another kind (Ed25519).
  static DeviceKey Ed25519() {
    DeviceKey k;
    k.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    return k;
  }

  std::string Public() const {
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key_.get(), &der);
    std::string out(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    return crypto::Base64(out);
  }

  // The private key as PKCS #8 DER in standard base64 (what a page imports with WebCrypto).
  std::string Private() const {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key_.get());
    unsigned char* der = nullptr;
    int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    std::string out(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(info);
    return crypto::Base64(out);
  }

  // The DER signature OpenSSL makes over SHA-256 of payload.
  std::string SignDER(std::string_view payload) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = 0;
    // Ed25519 hashes by itself and takes no digest.
    const EVP_MD* digest =
        EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    EVP_DigestSignInit(md, nullptr, digest, nullptr, key_.get());
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(payload.data()),
                   payload.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    EVP_MD_CTX_free(md);
    sig.resize(len);
    return sig;
  }

  // r||s, each left-padded to size bytes, in base64 (ECDSA keys).
  std::string Sign(std::string_view payload, int size = 32) const {
    std::string der = SignDER(payload);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
    if (!sig) return crypto::Base64(der);  // not ECDSA: the signature as the key made it
    std::string raw(size_t(size) * 2, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), size);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + size, size);
    ECDSA_SIG_free(sig);
    return crypto::Base64(raw);
  }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace orvane::testing
