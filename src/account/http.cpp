/*
 * Looks up and replaces header fields, and converts text between its URL or HTML form and plain
 * text. QueryValue splits the raw query first and runs FormDecode on the pieces afterwards, so an
 * encoded & or = stays part of its name or value. Nothing here reports an error: a missing field
 * or parameter gives an empty string, and a malformed escape is kept as it stands.
 */
#include "account/http.h"

#include "base/strings.h"

namespace orvane::account {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Replaces the first matching field in place, keeping its position and the spelling of its name;
// the last value set wins.
void Headers::Set(std::string_view name, std::string value) {
  for (auto& [k, v] : fields_) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::move(value));
}

std::string FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      // Skips the two digits; the loop's ++i passes the '%'. "%41" gives 4 * 16 + 1 = 65, 'A',
      // while "%4" and "%zz" are copied unchanged.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    // The first match wins, and a name without '=' counts as present but empty.
    if (FormDecode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : FormDecode(pair.substr(eq + 1));
  }
  return "";
}

std::string HTMLEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace orvane::account
