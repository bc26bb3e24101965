// base/strings.h: small text helpers.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// text without the white space (as Unicode defines it) at either end.
std::string TrimSpace(std::string_view text);

}  // namespace orvane
