// base/strings.h: small text helpers.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// text without the white space (as Unicode defines it) at either end.
std::string TrimSpace(std::string_view text);

// The longest start of text that is at most max_bytes long and does not end inside a UTF-8
// sequence: a cut to a byte length never leaves half a character behind.
std::string_view CutUTF8(std::string_view text, size_t max_bytes);

// Whether a and b are the same text when ASCII letters are compared without regard to case
// (header names, host names, codec names, JSON keys); other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b);
// text with its ASCII capitals made small; other bytes unchanged.
std::string AsciiLower(std::string_view text);

// A library's or the system's message as the host writes error texts: its first letter small
// ("No such file or directory" becomes "no such file or directory").
std::string ErrorText(std::string_view message);
// The system's message for an errno value, as ErrorText writes it.
std::string ErrnoText(int err);

}  // namespace orvane
