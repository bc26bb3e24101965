// account/tls.h: the service's certificate when it is given none: made once in the data
// folder (cert.pem, key.pem; a self-signed ECDSA P-256 certificate valid for ten years) and
// kept, so that clients can pin its fingerprint.
#pragma once

#include <string>

#include "base/error.h"

namespace orvane::account {

struct Certificate {
  std::string cert_pem;
  std::string key_pem;
  std::string fingerprint;  // SHA-256 of the DER certificate, 64 lower-case hex digits
};

// Loads cert_path and key_path.
Result<Certificate> LoadCertificate(const std::string& cert_path, const std::string& key_path);
// Loads dir/cert.pem and dir/key.pem, making both first when cert.pem is absent; name goes
// into the certificate's subject and alternative names (a DNS name or an IP address).
Result<Certificate> OwnCertificate(const std::string& dir, const std::string& name);

}  // namespace orvane::account
