// host/host.h: the one object of a host process.
//
// Built by start-up (hostmain), which fills the public fields, calls Init once on its own
// thread, starts the background loops and then Serve. From then on every request, connection
// and data channel works on the Host from its own task; the fields set at start are read-only
// afterwards, and the live lists are guarded by mu_. Lock order: mu_ may be held while a
// session's lock, the configuration lock or a stream's lock is taken, never the other way round.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "capture/encoders.h"
#include "capture/source.h"
#include "config/config.h"
#include "host/discovery.h"
#include "host/identity.h"
#include "host/notifier.h"
#include "input/injector.h"
#include "pad/bus.h"
#include "proto/monitor.h"

namespace orvane::host {

// Process-wide values of the host module, set by start-up.
// The restart hook: set only under the service; ends the process with status 3.
void SetRestartHook(std::function<void()> hook);
std::function<void()> GetRestartHook();
// The lister of usable encoders (the capture module's Available).
void SetEncoderLister(std::function<capture::EncoderMap()> lister);
// The host's `encoders` view: codec → encoder families, probed once in the background by the
// lister; empty until that has finished, or while no lister is installed. Never waits.
capture::EncoderMap ListEncoders();

class Host {
 public:
  std::shared_ptr<config::Config> Cfg;
  std::string Dir;
  std::vector<proto::Monitor> Mons;
  std::shared_ptr<input::Injector> Inj;
  std::shared_ptr<capture::Source> Src;
  std::shared_ptr<Notifier> Notify;
  std::string CertFP;
  std::string SPKI;
  std::shared_ptr<log::File> LogFile;  // sessions.log; none when it could not be opened
  std::shared_ptr<pad::Bus> Pads;
  std::function<void()> OpenControls;  // opens the host controls page; none under the service
  std::function<bool(const std::string& codec)> CodecOK;

  // Fills empty fields with their defaults and makes what every session shares.
  Result<> Init();

  // Background loops; each runs until ctx is cancelled.
  void Discovery(const Context& ctx);
  void AccountLoop(const Context& ctx);
  void RelayLoop(const Context& ctx);

  // Serves HTTPS until ctx is cancelled (no error) or the listener fails (that error).
  Result<> Serve(const Context& ctx, const TLSIdentity& tls);

  // Ends every live session with the reason and cancels a running pairing.
  void EndAll(const std::string& reason);

  // Formats a session event, logs it and appends it to sessions.log.
  template <class... Args>
  void logf(std::string_view format, const Args&... args) {
    writeSessionLine(Format(format, args...));
  }

 private:
  void writeSessionLine(const std::string& message);

  lanList lan;  // hosts heard on the network; GET /api/lan answers lan.JSON()
};

}  // namespace orvane::host
