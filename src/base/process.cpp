/*
 * Builds a Windows command line that the C runtime's parser splits back into the same arguments.
 */
#include "base/process.h"

namespace orvane::process {

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      // Held back, since the meaning of backslashes depends on what follows them.
      ++slashes;
      continue;
    }
    if (c == '"') {
      // One backslash before a quote becomes three: two for itself, one to escape the quote.
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  // Doubled so that they do not escape the closing quote.
  out.append(slashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string WindowsCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out.push_back(' ');
    out += QuoteWindowsArg(a);
  }
  return out;
}

}  // namespace orvane::process
