// orvane-remote: the viewer application, the host (`host`), the support program (`support`), the
// service (`service`) and removal (`uninstall`), chosen by the first argument.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/options.h"
#include "base/log.h"
#include "hostmain/run.h"
#include "hostmain/support.h"

namespace {

int RunViewer(const std::vector<std::string>& args) {
  auto opts = orvane::app::ParseOptions(args);
  if (!opts) return orvane::app::OptionErrorStatus(opts.error());
  std::fputs("orvane-remote: the viewer application is not available in this build yet\n", stderr);
  return 0;
}

// Shipped as orvane-support(.exe) beside a person's support.json, the program is the support
// program from the start: its arguments are the support mode's, the package beside it by default.
bool NamedSupport(const char* argv0) {
  std::string stem = std::filesystem::path(argv0 ? argv0 : "").stem().string();
  return stem == "orvane-support";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (argc > 0 && NamedSupport(argv[0])) {
    if (args.empty()) {
      args.push_back((std::filesystem::path(argv[0]).parent_path() / "support.json").string());
    }
    if (auto ran = orvane::hostmain::RunSupport(args); !ran) {
      orvane::log::Printf("%v", ran.error());
      return 1;
    }
    return 0;
  }
  if (!args.empty()) {
    const std::string& mode = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (mode == "service") {
      orvane::log::Printf("service: the Windows service is not available in this build");
      return 1;
    }
    if (mode == "uninstall") {
      std::fputs("orvane-remote: removal is not available in this build yet\n", stderr);
      return 0;
    }
    if (mode == "support") {
      if (auto ran = orvane::hostmain::RunSupport(rest); !ran) {
        orvane::log::Printf("%v", ran.error());
        return 1;
      }
      return 0;
    }
    if (mode == "host") {
      if (auto ran = orvane::hostmain::Run(rest); !ran) {
        orvane::log::Printf("%v", ran.error());
        return 1;
      }
      return 0;
    }
  }
  return RunViewer(args);
}
