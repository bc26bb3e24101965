// base/process.h: starting a program without waiting for it.
//
// Linux: the program is double-forked so that no zombie is left (base/linux/process.cpp).
// Windows: CreateProcessW with the arguments quoted for the C runtime's parser, no console
// window, handles closed at once (base/win/process.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::process {

// argv[0] is the program, looked up on the search path.
Result<> StartDetached(const std::vector<std::string>& argv);

// One argument quoted for a Windows command line (CommandLineToArgvW / the C runtime rules).
std::string QuoteWindowsArg(std::string_view arg);
// The whole command line: each argument quoted where needed, joined by blanks.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace orvane::process
