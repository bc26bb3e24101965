/*
 * Wraps OpenSSL's digest, Base64 and random functions for byte strings, and builds the hexadecimal
 * identifiers on top of them. Random bytes or a SHA-256 digest pass through Hex, which doubles
 * their length.
 */
#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

namespace orvane::crypto {

std::array<uint8_t, 32> Sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High half first: the byte 0x2f gives "2f".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  // The extra byte is for the terminating NUL that EVP_EncodeBlock writes. For 4 input bytes this
  // reserves 9, and the resize to n leaves 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

std::optional<std::string> Unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || (c == '=' && i + 2 >= text.size());
    if (!ok) return std::nullopt;
  }
  if (text.size() >= 2 && text[text.size() - 2] == '=' && text.back() != '=') return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "TQ==" yields
  // 3 bytes, pad is 2, and "M" remains.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

void RandomBytes(uint8_t* out, size_t n) {
  if (RAND_bytes(out, int(n)) != 1) std::abort();  // no secure randomness: nothing is safe
}

}  // namespace orvane::crypto

namespace orvane {

std::string randHex(size_t n) {
  // n counts bytes, not digits: 16 gives 32 characters.
  std::vector<uint8_t> buf(n);
  crypto::RandomBytes(buf.data(), n);
  return crypto::Hex(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
}

std::string keyID(std::string_view key_text) {
  auto sum = crypto::Sha256(key_text);
  // Only the first 6 of the 32 digest bytes are used, giving 12 digits, so distinct keys could in
  // principle share an ID.
  return crypto::Hex(std::string_view(reinterpret_cast<const char*>(sum.data()), 6));
}

std::string hashToken(std::string_view token) {
  auto sum = crypto::Sha256(token);
  // Uses the whole digest, giving 64 digits.
  return crypto::Hex(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

}  // namespace orvane
