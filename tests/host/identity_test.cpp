#include "host/identity.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/matchers.h"
#include "support/temp_dir.h"

namespace orvane::host {
namespace {

using testing::ReadFile;
using testing::TempDir;

CertRequest Request() { return {"Desk-PC", {IP::V4(192, 168, 1, 20), IP::V4(10, 0, 0, 5)}}; }

std::vector<std::string> Names(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back(
          "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))));
    } else if (n->type == GEN_IPADD && ASN1_STRING_length(n->d.iPAddress) == 4) {
      const unsigned char* b = ASN1_STRING_get0_data(n->d.iPAddress);
      out.push_back("IP:" + IP::V4(b[0], b[1], b[2], b[3]).String());
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(LoadTLS, FirstStartMakesTheSpecifiedCertificate) {
  TempDir dir;
  auto id = LoadTLS(dir.path(), Request());
  ASSERT_THAT(id, IsOk());
  for (const char* f : {"cert.pem", "key.pem"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_NE(ReadFile(dir / "key.pem").find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(id->fingerprint.size(), 64u);
  EXPECT_EQ(id->fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);

  BIO* bio = BIO_new_mem_buf(id->cert_pem.data(), int(id->cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(Names(cert), (std::vector<std::string>{"DNS:localhost", "DNS:desk-pc", "IP:127.0.0.1",
                                                   "IP:192.168.1.20", "IP:10.0.0.5"}));
  char cn[128] = {}, org[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_organizationName, org, sizeof org);
  EXPECT_STREQ(cn, "Orvane Remote Desk-PC");
  EXPECT_STREQ(org, "Orvane Remote");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_get_key_usage(cert), uint32_t(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(cert), uint32_t(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_ext_by_NID(cert, NID_basic_constraints, -1), -1);
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  char group[32] = {};
  EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
  EXPECT_GE(days, 3652);
  EXPECT_LE(days, 3654);
  X509_free(cert);

  auto spki = SPKIHash(id->cert_der);
  ASSERT_TRUE(spki.has_value());
  EXPECT_EQ(spki->size(), 44u);
  EXPECT_FALSE(SPKIHash("not a certificate").has_value());
}

TEST(LoadTLS, LaterStartsKeepTheIdentity) {
  TempDir dir;
  auto first = LoadTLS(dir.path(), Request()).value();
  auto second = LoadTLS(dir.path(), CertRequest{"Other", {}}).value();
  EXPECT_EQ(first.fingerprint, second.fingerprint);
  EXPECT_EQ(first.cert_pem, second.cert_pem);
}

TEST(LoadTLS, BrokenPairsStopTheStartWithoutANewIdentity) {
  TempDir dir;
  auto first = LoadTLS(dir.path(), Request()).value();
  std::string cert = ReadFile(dir / "cert.pem");

  ::unlink((dir / "key.pem").c_str());
  auto missing = LoadTLS(dir.path(), Request());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("key.pem"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "cert.pem"), cert);

  TempDir other;
  LoadTLS(other.path(), Request()).value();
  testing::WriteFile(dir / "key.pem", ReadFile(other / "key.pem"));
  auto mismatch = LoadTLS(dir.path(), Request());
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_NE(mismatch.error().message().find("does not match"), std::string::npos);

  testing::WriteFile(dir / "cert.pem", "garbage");
  EXPECT_FALSE(LoadTLS(dir.path(), Request()).has_value());
  EXPECT_EQ(ReadFile(dir / "cert.pem"), "garbage");
}

TEST(LoadTLS, ALookupErrorIsNotAMissingCertificate) {
  TempDir dir;
  // A symbolic link loop cannot be looked up, even by root: that must not count as missing.
  ASSERT_EQ(::symlink("cert.pem", (dir / "cert.pem").c_str()), 0);
  auto id = LoadTLS(dir.path(), Request());
  ASSERT_FALSE(id.has_value());
  EXPECT_NE(::access((dir / "key.pem").c_str(), F_OK), 0);  // no new identity was made
}

}  // namespace
}  // namespace orvane::host
