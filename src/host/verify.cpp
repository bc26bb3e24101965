#include "host/verify.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "base/crypto.h"

namespace orvane::host {
namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string AuthPayload(std::string_view host_id, std::string_view nonce) {
  return "orvane-remote-auth:" + std::string(host_id) + ":" + std::string(nonce);
}

namespace {
Result<> verify(std::string_view key, std::string_view sig, std::string_view payload) {
  auto der = crypto::Unbase64(key);
  if (!der || der->empty()) return Fail("bad key");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<EVP_PKEY, PKeyFree> pkey(d2i_PUBKEY(nullptr, &p, long(der->size())));
  // Trailing bytes after the structure make it something other than one key.
  if (!pkey || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    return Fail("bad key");
  }

  char group[64] = {};
  size_t group_len = 0;
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &group_len) != 1 ||
      std::string_view(group, group_len) != "prime256v1") {
    return Fail("need a P-256 key");
  }

  auto raw = crypto::Unbase64(sig);
  if (!raw || raw->size() != 64) return Fail("bad signature");
  // Both forms of s are accepted, s and n - s ("high s"). Browsers' WebCrypto does not normalise
  // to low s: Chromium 156 signed with a high s in 207 of 400 tries, so refusing them would
  // refuse every other browser viewer. Accepting both forms only lets a holder of a signature
  // make a second valid one of the same challenge, and a challenge is used once: the nonce is
  // fresh for every connection, and a signature is never used as an identifier.
  const auto* rs = reinterpret_cast<const unsigned char*>(raw->data());
  std::unique_ptr<ECDSA_SIG, SigFree> es(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(rs, 32, nullptr);
  BIGNUM* s = BN_bin2bn(rs + 32, 32, nullptr);
  if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return Fail("bad signature");
  }
  unsigned char* sig_der = nullptr;
  int sig_len = i2d_ECDSA_SIG(es.get(), &sig_der);
  if (sig_len <= 0) return Fail("bad signature");
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> sig_owner(
      sig_der, [](unsigned char* b) { OPENSSL_free(b); });

  std::unique_ptr<EVP_MD_CTX, MDCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_DigestVerify(md.get(), sig_der, size_t(sig_len),
                       reinterpret_cast<const unsigned char*>(payload.data()),
                       payload.size()) != 1) {
    return Fail("signature does not match");
  }
  return {};
}
}  // namespace

Result<> VerifyDevice(std::string_view key, std::string_view sig, std::string_view payload) {
  Result<> r = verify(key, sig, payload);
  // A failed check leaves entries on this thread's OpenSSL error queue, which a later TLS call
  // on the same thread would take for its own failure.
  if (!r) ERR_clear_error();
  return r;
}

}  // namespace orvane::host
