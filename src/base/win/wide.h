// base/win/wide.h: UTF-8 to the wide strings of the Win32 API and back.
#pragma once

#include <string>
#include <string_view>

#include "base/utf.h"

namespace orvane::win {

inline std::wstring Wide(std::string_view text) {
  std::u16string u = utf::ToUTF16(text);
  return std::wstring(u.begin(), u.end());
}
inline std::string Narrow(std::wstring_view text) {
  std::u16string u(text.begin(), text.end());
  return utf::FromUTF16(u);
}

}  // namespace orvane::win
