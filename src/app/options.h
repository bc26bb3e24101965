// app/options.h: the viewer application's command-line options.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvane::app {

struct Options {
  bool tray = false;
  std::string profile;
  bool debug = false;
  std::string account;
};

// Parses the viewer options (option set "orvane-remote"). Errors, including a help request
// (kind OptionSet::kHelp), have already printed the usage to errors.
Result<Options> ParseOptions(const std::vector<std::string>& args, std::FILE* errors = stderr);

// The exit status for an option error: 0 for a help request, 2 otherwise.
int OptionErrorStatus(const Error& e);

}  // namespace orvane::app
