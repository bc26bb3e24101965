// base/crypto.h: digests, encodings and identifiers over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::crypto {

std::array<uint8_t, 32> Sha256(std::string_view data);
std::string Hex(std::string_view bytes);
// Standard base64 with padding.
std::string Base64(std::string_view bytes);
// Strict standard base64 with padding; none when the text is not that.
std::optional<std::string> Unbase64(std::string_view text);
// Fills out with bytes from the system's secure random source; aborts if it has none.
void RandomBytes(uint8_t* out, size_t n);

}  // namespace orvane::crypto

namespace orvane {

// n secure random bytes as 2n lower-case hexadecimal digits.
std::string randHex(size_t n);
// A device id: the first 6 bytes of SHA-256 over the key text as sent, in 12 hex digits.
std::string keyID(std::string_view key_text);
// The stored digest of a token: SHA-256 of its text in 64 hex digits.
std::string hashToken(std::string_view token);

}  // namespace orvane
