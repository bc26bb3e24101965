/*
 * Binds the command-line switches to the fields of an Options value, so a switch that is not given
 * keeps its member initialiser, and turns a parse error into a process exit status.
 */
#include "app/options.h"

#include "base/options.h"

namespace orvane::app {

Result<Options> ParseOptions(const std::vector<std::string>& args, std::FILE* errors) {
  Options o;
  OptionSet set("orvane-remote");
  set.Bool("tray", &o.tray, "start hidden in the tray");
  set.Text("profile", &o.profile, "separate settings (a second app on the same PC, for tests)");
  set.Bool("debug", &o.debug, "DevTools in the window");
  set.Text("account", &o.account, "sign-in service address (overrides the setting once)");
  ORV_TRY(set.Parse(args, errors));
  return o;
}

int OptionErrorStatus(const Error& e) { return e.Is(OptionSet::kHelp) ? 0 : 2; }

}  // namespace orvane::app
