// base/utf.h: UTF-8 and UTF-16 conversion (invalid bytes become U+FFFD).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::utf {

// The code points of a UTF-8 text; each invalid byte gives U+FFFD.
std::vector<char32_t> Decode(std::string_view text);
std::u16string ToUTF16(std::string_view text);
std::string FromUTF16(std::u16string_view text);
std::string FromCodePoint(char32_t cp);

}  // namespace orvane::utf
