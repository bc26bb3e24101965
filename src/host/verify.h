// host/verify.h: the check that a viewer holds the private half of its device key.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::host {

// The text a device signs to answer a host's challenge.
std::string AuthPayload(std::string_view host_id, std::string_view nonce);

// No error when sig (standard base64 of r||s, 32 bytes each) is a valid ECDSA signature over
// the SHA-256 digest of payload by key (standard base64 of a DER SubjectPublicKeyInfo of a P-256
// key). Otherwise one of "bad key", "need a P-256 key", "bad signature",
// "signature does not match".
Result<> VerifyDevice(std::string_view key, std::string_view sig, std::string_view payload);

}  // namespace orvane::host
