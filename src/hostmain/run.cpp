/*
 * Starts the host and keeps it serving until its context ends or serving fails. Run turns the
 * arguments into options, loads configuration and TLS identity from the data folder, and has
 * OpenDesk wire monitors, input, capture, gamepads and banner into one Host. It then adds the
 * identity, initialises the host and starts the background loops before blocking in Serve. The
 * shared configuration serves as its own mutex, so its fields are read here under a lock on it.
 * Shutdown has a fixed order: sessions, banner, interrupt watcher, loops, encoder probe.
 */
#include "hostmain/run.h"

#include <cstdlib>
#include <thread>

#include "audio/loopback.h"
#include "base/files.h"
#include "base/format.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "base/options.h"
#include "base/paths.h"
#include "base/process.h"
#include "capture/encoders.h"
#include "capture/ffmpeg_source.h"
#include "host/banner.h"
#include "host/host.h"
#include "host/identity.h"
#include "hostmain/controls.h"
#include "hostmain/desk.h"
#include "input/injector.h"
#include "monitors/monitors.h"
#include "pad/bus.h"

namespace orvane::hostmain {

std::string ControlsURL(int port) { return Format("https://localhost:%d/host.html", port); }

namespace {

struct Options {
  std::string data;
  std::string input = "real";
  bool logfile = false;
  bool service = false;
};

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  auto config_dir = paths::UserConfigDir();
  // Without a user configuration folder, the data goes to a folder relative to the working
  // directory.
  o.data = config_dir ? files::Join(*config_dir, "OrvaneRemote") : "OrvaneRemote";
  OptionSet set("host");
  set.Text("data", &o.data, "data folder (settings, keys, log)");
  set.Text("input", &o.input, "real = SendInput, fake = only log input (tests)");
  set.Bool("logfile", &o.logfile, "write the log to host.log in the data folder (service)");
  set.Bool("service", &o.service, "started by the Orvane Remote service (restart = exit 3)");
  ORV_TRY(set.Parse(args));
  return o;
}

}  // namespace

// Builds the Host and its banner for both the host and the support program; each caller then sets
// its own hooks and calls Init. Having no monitors or no injector is an error, while a session
// log, gamepad bus or banner that cannot be opened is left unset and the host runs without it.
Result<Desk> OpenDesk(const HostSetup& setup, std::shared_ptr<config::Config> cfg) {
  auto mons = monitors::List();
  if (!mons || mons->empty()) {
    return Errorf("no monitors: %v", mons ? std::string("<nil>") : mons.error().message());
  }

  bool fake = setup.fake_input;
  std::shared_ptr<input::Injector> inj;
  if (fake) {
    log::Printf("input: FAKE (nothing is injected)");
    inj = std::make_shared<input::LogInjector>();
  } else {
    inj = ORV_TRY_WRAP(input::NewInjector(), "input");
  }

  std::shared_ptr<log::File> sessions_log;
  if (auto f = log::OpenRotating(files::Join(setup.data, "sessions.log"), kSessionsLogLimit)) {
    sessions_log = *f;
  }

  host::SetEncoderLister(capture::Available);
  auto src = std::make_shared<capture::FFmpegSource>();
  {
    // One lock around the three reads gives the source a consistent set, even if another holder of
    // the configuration changes it meanwhile.
    std::lock_guard lock(*cfg);
    src->FPS = cfg->FPS;
    src->BitrateK = cfg->BitrateK;
    src->Codec = cfg->Codec;
  }
  src->Cfg = cfg;
  src->Audio = audio::LoopbackAudio;

  auto h = std::make_shared<host::Host>();
  h->Cfg = cfg;
  h->Dir = setup.data;
  h->Mons = *mons;
  h->Inj = inj;
  h->LogFile = sessions_log;
  h->Src = src;
  h->CodecOK = [](const std::string& codec) { return !capture::Encoder(codec).empty(); };
  // The offer describes the H.264 stream the chosen encoder sends: Constrained Baseline from the
  // software encoder, High from hardware encoders.
  h->H264High = [cfg] {
    std::string family;
    {
      // Only the copy is made under the lock, so choosing an encoder does not keep others from the
      // configuration.
      std::lock_guard lock(*cfg);
      family = cfg->Encoder;
    }
    return capture::H264ProfileLevelID(capture::ChosenEncoder("h264", family)) != "42e032";
  };

  if (fake) {
    h->Pads = std::make_shared<pad::Fake>();
  } else if (auto bus = pad::NewViGEm(); !bus) {
    log::Printf("gamepads off: %v", bus.error());
  } else {
    h->Pads = std::move(*bus);
    log::Printf("gamepads: virtual gamepads ready (slots 1-4)");
  }

  // The panic action holds the host weakly, since the host holds the banner as its notifier;
  // the banner is stopped before the host goes (below), so no panic outlives it.
  std::weak_ptr<host::Host> weak_host = h;
  std::shared_ptr<host::Banner> banner;
  if (auto made = host::NewBanner([weak_host] {
        if (auto host = weak_host.lock()) host->EndAll("panic hotkey on the host");
      });
      !made) {
    log::Printf("banner off: %v", made.error());
  } else {
    banner = *made;
    // Reads the setting at each call instead of keeping a copy, so a changed show_bar is seen
    // while the host runs.
    banner->Show = [cfg] {
      std::lock_guard lock(*cfg);
      return cfg->ShowBar;
    };
    h->Notify = banner;
  }

  return Desk{h, banner};
}

Result<> Run(const std::vector<std::string>& args) {
  process::LimitAllocatorArenas();
  Options opt = ORV_TRY(ParseOptions(args));
  // The folder must exist before host.log is opened in it. Mode 0700 asks for access by the owner
  // alone, as keys are kept here.
  ORV_TRY(files::MakeDirs(opt.data, 0700));
  if (opt.logfile) {
    // If the log file cannot be opened, the output stays where it was and the start goes on.
    if (auto f = log::OpenFile(files::Join(opt.data, "host.log"), kHostLogLimit)) {
      log::SetOutput(*f);
    }
  }
  if (opt.service) host::SetRestartHook([] { std::exit(3); });

  monitors::SetDPIAware();
  std::shared_ptr<config::Config> cfg = ORV_TRY(config::LoadConfig(opt.data));
  host::TLSIdentity tls = ORV_TRY(host::LoadTLS(opt.data));
  // A hash that cannot be computed becomes an empty text instead of ending the start.
  std::string spki = host::SPKIHash(tls.cert_der).value_or("");

  Desk desk = ORV_TRY(OpenDesk(HostSetup{opt.data, opt.input == "fake"}, cfg));
  auto h = desk.host;
  auto banner = desk.banner;
  h->CertFP = tls.fingerprint;
  h->SPKI = spki;
  if (!opt.service) {
    std::function<int()> port = [cfg] {
      std::lock_guard lock(*cfg);
      return cfg->Port;
    };
    // The port is looked up when the hook runs, so the command follows a port changed since the
    // start. A browser that cannot be started is only logged.
    h->OpenControls = [port] {
      if (auto started = process::StartDetached(ControlsCommand(port())); !started) {
        log::Printf("open host controls: %v", started.error());
      }
    };
  }

  ORV_TRY(h->Init());

  Context ctx;
  // Set up before the loops, so that a failure here returns while there is no thread to join.
  auto interrupt = ORV_TRY(WatchInterrupt(ctx));
  // The lambdas take no stop token, so the stop request a jthread makes on destruction does not
  // reach them: ctx is what ends these loops. Each holds its own reference to the host.
  std::vector<std::jthread> loops;
  loops.emplace_back([h, ctx] { h->Discovery(ctx); });
  loops.emplace_back([h, ctx] { h->AccountLoop(ctx); });
  loops.emplace_back([h, ctx] { h->RelayLoop(ctx); });

  for (const auto& m : h->Mons) {
    log::Printf("monitor %d: %s %dx%d at %d,%d (%d%%) on %s", m.ID, m.Name, m.W, m.H, m.X, m.Y,
                m.Scale, m.GPU);
  }
  std::string name, mode;
  int port = 0;
  {
    std::lock_guard lock(*cfg);
    name = cfg->Name;
    mode = cfg->Mode;
    port = cfg->Port;
  }
  log::Printf("Orvane Remote host %q (%s mode) on https://localhost:%d", name, mode, port);
  log::Printf("certificate fingerprint %s", h->CertFP);
  // What a person needs on a first visit, which nothing else on this PC tells them yet.
  log::Printf(
      "browsers warn about this host's certificate the first time: it is the host's own; "
      "go on when the fingerprint the browser shows (SHA-256) is the one above");
  bool on_screen = false;
  if (banner) {
    std::lock_guard lock(*cfg);
    on_screen = cfg->ShowBar;
  }
  if (on_screen) {
    log::Printf(
        "pairing codes for new devices appear on this PC's screen and in the host controls "
        "at %s (open it on this PC)",
        ControlsURL(port));
  } else {
    log::Printf(
        "pairing codes for new devices appear in the host controls at %s (open it on this PC), "
        "and on this PC's screen with the setting show_bar on",
        ControlsURL(port));
  }
  // The last start line comes once the server listens, so that whoever waits for it (a person
  // opening the address, a script) finds the host answering.
  h->OnListen = [](int) { log::Printf("panic hotkey: Ctrl+Alt+Shift+Q ends every session"); };

  // Blocks while the host runs. The result is kept instead of being passed to ORV_TRY, so a
  // listener failure goes through the same shutdown as an interrupt.
  Result<> served = h->Serve(ctx, tls);
  h->EndAll("host stopped");
  if (banner) banner->Stop();
  interrupt->Stop();
  ctx.Cancel();  // the loops end with the host, also after a listener failure
  // Destroying the jthreads joins them, which could wait forever if ctx were not cancelled first.
  loops.clear();
  // The encoder probe the admin state started must not outlive main (see WaitEncoders).
  host::WaitEncoders();
  return served;
}

}  // namespace orvane::hostmain
