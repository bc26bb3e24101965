/*
 * Creates, stores and loads the host's certificate and key with OpenSSL. LoadTLS asks MakeIdentity
 * for a new pair only when cert.pem is absent, writes it out, and then reads both files back, so a
 * fresh identity passes the same checks as an old one. The fingerprint it returns covers the whole
 * certificate, while SPKIHash covers only the public key part of a DER certificate. OpenSSL
 * objects are held in owning pointers, so an early error return releases them.
 */
#include "host/identity.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/config.h"

namespace orvane::host {
namespace {

// The free function is a template argument, not a stored pointer, so the deleter carries no state.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Reports the earliest queued OpenSSL error and drops the rest, so that a later failure is not
// described by leftovers of this one. Call it directly after the failing call.
std::string SSLError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, which has no terminating NUL and goes away with the
  // BIO, hence the copy by length.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, size_t(n));
}

// now + 10 calendar years, normalised the way a calendar does (29 Feb becomes 1 Mar).
std::time_t TenYearsOn(std::time_t now) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  tm.tm_year += 10;
  return timegm(&tm);
}

Result<> AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject, because it is self-signed.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return Errorf("certificate extension: %s", SSLError());
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so ext is freed here whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  if (!ok) return Errorf("certificate extension: %s", SSLError());
  return {};
}

Result<Cert> ParseCert(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Fail("no certificate found in cert.pem");
  return cert;
}

}  // namespace

Result<std::pair<std::string, std::string>> MakeIdentity(const CertRequest& req) {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return Errorf("generate key: %s", SSLError());

  Cert cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  // Serial: the current time in nanoseconds since 1970, a positive integer.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The nanosecond count, about 1.7e18 in the 2020s, fits a 64-bit word. BN_to_ASN1_INTEGER writes
  // into the certificate's own serial field, so only the BIGNUM needs freeing.
  BIGNUM* serial = BN_new();
  BN_set_word(serial, static_cast<BN_ULONG>(ns));
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);

  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn = "Orvane Remote " + req.host_name;
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Orvane Remote"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The issuer is a copy of the subject, so this must come after both name entries are added.
  X509_set_issuer_name(cert.get(), name);

  std::time_t now = std::time(nullptr);
  // Starting an hour in the past lets a device whose clock runs slightly slow accept a new
  // certificate.
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), TenYearsOn(now));
  X509_set_pubkey(cert.get(), key.get());

  std::string san = "DNS:localhost";
  if (!req.host_name.empty()) san += ",DNS:" + AsciiLower(req.host_name);
  san += ",IP:127.0.0.1";
  for (const auto& ip : req.lan_ips) san += ",IP:" + ip.String();
  ORV_TRY(AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature"));
  ORV_TRY(AddExtension(cert.get(), NID_ext_key_usage, "serverAuth"));
  ORV_TRY(AddExtension(cert.get(), NID_subject_alt_name, san));
  // The signature covers all the fields set above, so any new field must be set before this step.
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return Errorf("sign: %s", SSLError());

  Bio cert_bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(cert_bio.get(), cert.get())) return Errorf("encode: %s", SSLError());

  // SEC 1 ("EC PRIVATE KEY") is the type-specific encoding of an EC key pair.
  Bio key_bio(BIO_new(BIO_s_mem()));
  OSSL_ENCODER_CTX* enc =
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
  bool ok = enc && OSSL_ENCODER_to_bio(enc, key_bio.get());
  OSSL_ENCODER_CTX_free(enc);
  if (!ok) return Errorf("encode key: %s", SSLError());
  return std::make_pair(BioText(cert_bio.get()), BioText(key_bio.get()));
}

// The hash covers the key's algorithm identifier and bits but no other certificate field, so
// another certificate for the same key gives the same value.
Result<std::string> SPKIHash(std::string_view cert_der) {
  const auto* p = reinterpret_cast<const unsigned char*>(cert_der.data());
  Cert cert(d2i_X509(nullptr, &p, long(cert_der.size())));
  if (!cert) return Errorf("parse certificate: %s", SSLError());
  unsigned char* spki = nullptr;
  // With spki null, OpenSSL allocates the output buffer, which must be released with OPENSSL_free
  // after hashing.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  if (n <= 0) return Errorf("encode public key: %s", SSLError());
  auto sum = crypto::Sha256(std::string_view(reinterpret_cast<char*>(spki), size_t(n)));
  OPENSSL_free(spki);
  return crypto::Base64(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

Result<TLSIdentity> LoadTLS(const std::string& dir, const CertRequest& request) {
  std::string cert_path = files::Join(dir, "cert.pem");
  std::string key_path = files::Join(dir, "key.pem");
  // Only a certificate that truly is not there makes a new identity: a lookup that fails for
  // another reason must never replace a certificate that viewers have pinned.
  bool exists = ORV_TRY_WRAP(files::Exists(cert_path), "load certificate");
  if (!exists) {
    auto [cert_pem, key_pem] = ORV_TRY_WRAP(MakeIdentity(request), "make certificate");
    // The key first: a crash in between leaves a key without a certificate, which the next
    // start replaces, never a certificate without its key.
    ORV_TRY_WRAP(files::WriteAtomic(key_path, key_pem, 0600), "write key.pem");
    ORV_TRY_WRAP(files::WriteAtomic(cert_path, cert_pem, 0600), "write cert.pem");
  }

  TLSIdentity id;
  // Read from disk even when the pair was just made, so what is returned is what the next start
  // will load. A certificate whose key.pem is missing fails at the following read; no new key is
  // made for it.
  id.cert_pem = ORV_TRY_WRAP(files::ReadAll(cert_path), "load certificate");
  id.key_pem = ORV_TRY_WRAP(files::ReadAll(key_path), "load certificate");
  Cert cert = ORV_TRY_WRAP(ParseCert(id.cert_pem), "load certificate");
  Bio key_bio(BIO_new_mem_buf(id.key_pem.data(), int(id.key_pem.size())));
  PKey key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Errorf("load certificate: no private key found in key.pem");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    // The mismatch leaves an entry in OpenSSL's error queue, which a later SSLError call would
    // otherwise report as its own.
    ERR_clear_error();
    return Errorf("load certificate: private key does not match public key");
  }
  unsigned char* der = nullptr;
  // The fingerprint is taken over the DER form, so line breaks or extra text around the PEM block
  // do not affect it.
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return Errorf("load certificate: %s", SSLError());
  id.cert_der.assign(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  auto sum = crypto::Sha256(id.cert_der);
  id.fingerprint =
      crypto::Hex(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
  return id;
}

Result<TLSIdentity> LoadTLS(const std::string& dir) {
  return LoadTLS(dir, CertRequest{files::HostName(), config::lanIPs()});
}

}  // namespace orvane::host
