// orvane-remote: the viewer application, the host (`host`), the support program (`support`), the
// service (`service`) and removal (`uninstall`), chosen by the first argument.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/desktop.h"
#include "app/net_dialer.h"
#include "app/options.h"
#include "app/store.h"
#include "base/context.h"
#include "base/files.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "base/process.h"
#include "hostmain/run.h"
#include "hostmain/support.h"

namespace {

constexpr char kTitle[] = "Orvane Remote";
constexpr uint64_t kAppLogLimit = 2 << 20;

// Until the window exists, the desktop's browser shows the start address and the application
// runs until it is interrupted.
int RunViewer(const std::vector<std::string>& args) {
  using namespace orvane;
  auto opts = app::ParseOptions(args);
  if (!opts) return app::OptionErrorStatus(opts.error());
  auto dir = app::DataDir(opts->profile);
  if (!dir) {
    app::ShowMessage(kTitle, "Could not read the settings: " + dir.error().message());
    return 0;
  }
  (void)files::MakeDirs(*dir, 0700);  // a failure shows when the store opens
  if (auto logf = log::OpenFile(files::Join(*dir, "app.log"), kAppLogLimit)) {
    log::SetOutput(*logf);
  }
  auto store = app::OpenStore(*dir);
  if (!store) {
    app::ShowMessage(kTitle, "Could not read the settings: " + store.error().message());
    return 0;
  }
  if (!opts->account.empty()) {
    (*store)->Update([&](app::persisted& p) { p.account_url = opts->account; });
  }
  app::App core(*store, app::HostDirs(), app::NewNetDialer());
  Context ctx;
  auto watch = WatchInterrupt(ctx);
  auto start = core.Start(ctx);
  if (!start) {
    app::ShowMessage(kTitle, start.error().message());
    ctx.Cancel();
    return 0;
  }
  log::Printf("Orvane Remote on http://%s", core.addr());
  if (auto opened = process::StartDetached(app::OpenPageCommand(*start)); !opened) {
    log::Printf("open the window: %v", opened.error());
  }
  ctx.Wait();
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
