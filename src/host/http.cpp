/*
 * Stores header fields, builds the common responses and converts request paths between raw and
 * decoded form. The response builders fill their headers through Set, so each field appears once
 * in what they return. DecodePath reverses EncodePath for text without NUL.
 */
#include "host/http.h"

#include <nlohmann/json.hpp>

#include <cctype>

#include "base/strings.h"

namespace orvane::host {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// An absent field and one with an empty value look the same here; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string value) {
  // The old fields go first, so the new one lands at the end of the list, not in its former place.
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

Response TextError(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body = std::string(message) + "\n";
  return r;
}

Response writeJSON(const OrderedJson& value) {
  Response r;
  r.headers.Set("Content-Type", "application/json");
  r.body = value.dump() + "\n";
  return r;
}

Response writeJSON(const Json& value) {
  Response r;
  r.headers.Set("Content-Type", "application/json");
  r.body = value.dump() + "\n";
  return r;
}

Response Redirect(int status, std::string location) {
  Response r;
  r.status = status;
  r.headers.Set("Location", std::move(location));
  return r;
}

std::string EncodePath(std::string_view path) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // Without the unsigned cast a byte above 0x7F could be negative and index outside kHex; 0xC3
    // becomes "%C3".
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || kKeep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::optional<std::string> DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both digits must lie inside raw: "%4" fails here, while "%41" passes and gives 4 * 16 + 1
      // = 65, "A".
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = HexDigit(raw[i + 1]), lo = HexDigit(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = char(hi * 16 + lo);
      i += 2;
    }
    // Checked after decoding, so a raw NUL and "%00" are both refused.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

}  // namespace orvane::host
