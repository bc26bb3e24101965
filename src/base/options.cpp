/*
 * Ties named options to the caller's variables and fills these from an argument list. Bool and
 * Text record each variable's value at registration as the default that Usage shows. Parse then
 * walks the arguments from left to right, writes through the pointers and returns what is left
 * over. Options must be registered first, and those set before an error keep their new values.
 */
#include "base/options.h"

#include "base/format.h"

namespace orvane {
namespace {

// Returns whether v was recognised; out is written only then, so a bad value leaves the option as
// it was.
bool ParseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return out = true, true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return out = false, true;
  return false;
}

}  // namespace

void OptionSet::Bool(std::string name, bool* value, std::string usage) {
  Option o;
  o.is_bool = true;
  o.b = value;
  o.usage = std::move(usage);
  o.default_text = *value ? "true" : "false";
  // Registering a name again replaces the earlier option.
  options_[std::move(name)] = std::move(o);
}

void OptionSet::Text(std::string name, std::string* value, std::string usage) {
  Option o;
  o.s = value;
  o.usage = std::move(usage);
  o.default_text = *value;
  options_[std::move(name)] = std::move(o);
}

std::string OptionSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, o] : options_) {
    std::string line = "  -" + name;
    if (!o.is_bool) line += " string";
    // Four bytes is "  -x", a one-letter boolean, whose usage fits on the same line after a tab.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : o.usage) {
      line.push_back(c);
      if (c == '\n') line += "    \t";
    }
    if (o.is_bool && o.default_text == "true") line += " (default true)";
    if (!o.is_bool && !o.default_text.empty()) line += " (default " + Quote(o.default_text) + ")";
    out += line + "\n";
  }
  return out;
}

Result<std::vector<std::string>> OptionSet::Parse(const std::vector<std::string>& args,
                                                  std::FILE* errors) {
  auto fail = [&](std::string message) -> Result<std::vector<std::string>> {
    std::string text = message + "\n" + Usage();
    std::fputs(text.c_str(), errors);
    return Fail(std::move(message));
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is no option and stays the first of the remaining arguments.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        // The "--" itself is consumed and not returned.
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    std::string value;
    bool has_value = false;
    // Split at the first "=": "-data=a=b" gives the value "a=b", and "-data=" an empty value that
    // still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      // Reached only when the lookup failed, so a registered "h" or "help" takes precedence.
      if (name == "help" || name == "h") {
        std::fputs(Usage().c_str(), errors);
        return Fail("flag: help requested", kHelp);
      }
      return fail("flag provided but not defined: -" + name);
    }
    Option& o = it->second;
    // A boolean does not take the next argument: "-tray false" sets true, and parsing stops at
    // "false".
    if (o.is_bool) {
      if (has_value) {
        if (!ParseBool(value, *o.b)) {
          return fail(Format("invalid boolean value %q for -%s: parse error", value, name));
        }
      } else {
        *o.b = true;
      }
      continue;
    }
    // The next argument is taken whatever it looks like: "-data -tray" sets data to "-tray".
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    *o.s = value;
  }
  return std::vector<std::string>(args.begin() + long(i), args.end());
}

}  // namespace orvane
