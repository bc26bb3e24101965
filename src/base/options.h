// base/options.h: command-line options.
//
// Options are written with one or two leading hyphens: "-data DIR", "--data=DIR"; booleans bare
// ("-tray") or with "=true"/"=false". Parsing stops at the first argument that is not an option
// or after "--". An unknown option, a bad value or "-h"/"-help" (unless defined) ends parsing
// with an error; the message (not for help) and the usage go to the error stream given.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane {

class OptionSet {
 public:
  // The kind of the error that a help request gives.
  static constexpr std::string_view kHelp = "help";

  explicit OptionSet(std::string name) : name_(std::move(name)) {}

  // The pointers must outlive Parse; they hold the defaults until parsing sets them.
  void Bool(std::string name, bool* value, std::string usage);
  void Text(std::string name, std::string* value, std::string usage);

  // Parses args; returns the arguments after the options.
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& args,
                                         std::FILE* errors = stderr);

  // "Usage of NAME:" and one entry per option, sorted by name.
  std::string Usage() const;

 private:
  struct Option {
    bool is_bool = false;
    bool* b = nullptr;
    std::string* s = nullptr;
    std::string usage;
    std::string default_text;
  };
  std::string name_;
  std::map<std::string, Option> options_;
};

}  // namespace orvane
