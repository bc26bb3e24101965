/*
 * Makes the service's certificate and key with OpenSSL and loads such pairs from PEM files.
 * OwnCertificate builds a pair in memory through Make when the folder has none, writes it out and
 * then goes through LoadCertificate like a pair that was there before. The fingerprint is
 * therefore computed in one place, from what is on disk, and stays the same from start to start as
 * long as cert.pem does.
 */
#include "account/tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/ip.h"

namespace orvane::account {
namespace {

// The free function is a template argument, so the owners below need no function pointer of their
// own and release their object on every early return.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Copies the bytes out, because the memory belongs to the BIO and goes away with it.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, size_t(n));
}

Result<std::pair<std::string, std::string>> Make(const std::string& name) {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail("make key");
  CertPtr cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions such as the
  // alternative name below.
  X509_set_version(cert.get(), 2);
  uint8_t serial[16];
  crypto::RandomBytes(serial, sizeof serial);
  // With the top bit clear the serial is encoded in at most 16 bytes; a first byte of 0xff becomes
  // 0x7f and needs no zero byte before it.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back lets a client whose clock is somewhat slow accept a certificate made
  // just now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Issuer equals subject in a self-signed certificate. The name is copied here, so the CN must
  // already be in it.
  X509_set_issuer_name(cert.get(), subject);
  std::string san = (IP::Parse(name) ? "IP:" : "DNS:") + name;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str())) {
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last, since the signature covers every field set above.
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return Fail("sign certificate");
  BioPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cb.get(), cert.get());
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return std::pair{BioText(cb.get()), BioText(kb.get())};
}

}  // namespace

Result<Certificate> LoadCertificate(const std::string& cert_path, const std::string& key_path) {
  Certificate c;
  c.cert_pem = ORV_TRY(files::ReadAll(cert_path));
  c.key_pem = ORV_TRY(files::ReadAll(key_path));
  // The BIO reads cert_pem in place, so the string must stay unchanged while the BIO is in use.
  BioPtr b(BIO_new_mem_buf(c.cert_pem.data(), int(c.cert_pem.size())));
  CertPtr cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!cert) return Errorf("%s: not a PEM certificate", cert_path);
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return Errorf("%s: not a certificate", cert_path);
  // Hashing the DER form keeps the fingerprint independent of PEM line breaks or surrounding text.
  auto digest = crypto::Sha256(std::string_view(reinterpret_cast<char*>(der), size_t(n)));
  OPENSSL_free(der);
  c.fingerprint =
      crypto::Hex(std::string_view(reinterpret_cast<char*>(digest.data()), digest.size()));
  return c;
}

Result<Certificate> OwnCertificate(const std::string& dir, const std::string& name) {
  std::string cert = files::Join(dir, "cert.pem"), key = files::Join(dir, "key.pem");
  if (!ORV_TRY(files::Exists(cert))) {
    auto [cert_pem, key_pem] = ORV_TRY_WRAP(Make(name), "make certificate");
    // The key goes first because cert.pem marks the pair as complete: if the run stops between the
    // two writes, the next start finds no cert.pem and makes both again.
    ORV_TRY(files::WriteAtomic(key, key_pem, 0600));
    ORV_TRY(files::WriteAtomic(cert, cert_pem, 0644));
  }
  return LoadCertificate(cert, key);
}

}  // namespace orvane::account
