// host/identity.h: the host's TLS identity, cert.pem and key.pem in the data folder.
//
// Made once on first start (a self-signed ECDSA P-256 certificate valid for ten years) and
// never renewed: viewers pin its fingerprint and the hash of its public key.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace orvane::host {

struct TLSIdentity {
  std::string cert_pem;  // exactly the stored certificate
  std::string key_pem;
  std::string cert_der;     // DER of the first certificate
  std::string fingerprint;  // CertFP: SHA-256 of cert_der, 64 lower-case hex digits
};

// What a new certificate is made of.
struct CertRequest {
  std::string host_name;    // as the system gives it
  std::vector<IP> lan_ips;  // the machine's private IPv4 addresses
};

// Makes the identity when cert.pem does not exist, then loads the pair. Any other failure to
// look cert.pem up, a missing or mismatching key.pem, or an unparsable file is an error; an
// existing certificate is never replaced.
Result<TLSIdentity> LoadTLS(const std::string& dir);
// LoadTLS with the names of a new certificate given (for tests).
Result<TLSIdentity> LoadTLS(const std::string& dir, const CertRequest& request);

// The public-key hash (SPKI): SHA-256 of the certificate's DER SubjectPublicKeyInfo, in standard
// base64 with padding (44 characters).
Result<std::string> SPKIHash(std::string_view cert_der);

// Makes a new key and self-signed certificate as PEM texts: the certificate and the key in SEC 1
// ("EC PRIVATE KEY") form.
Result<std::pair<std::string, std::string>> MakeIdentity(const CertRequest& request);

}  // namespace orvane::host
