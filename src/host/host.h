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
#include "capture/source.h"
#include "config/config.h"
#include "host/identity.h"
#include "host/media.h"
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
void SetEncoderLister(std::function<std::vector<std::string>()> lister);
std::vector<std::string> ListEncoders();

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

  // ---- media: the video codec, the two WebRTC engines and the shared streams ----
  // Set by start-up: true when the H.264 encoder that will run sends High profile (a hardware
  // encoder); none or false for the software encoder, which sends Constrained Baseline.
  std::function<bool()> H264High;
  // The video capability for the configured codec, evaluated afresh on every call.
  rtc::Capability VideoCap();
  // A configured engine over the udp_ports range: the local one, or with remote the relay one.
  Result<std::shared_ptr<rtc::Engine>> newAPI(const rtc::Capability& cap, bool remote);
  // Made by Init and read-only afterwards. The engines must outlive every peer connection made
  // from them, so sessions are ended before the Host goes.
  std::string runMime;                          // the video media type the engines use
  std::shared_ptr<rtc::Engine> api;             // viewers on the local network
  std::shared_ptr<rtc::Engine> apiRemote;       // viewers through the relay
  std::vector<std::shared_ptr<stream>> videos;  // one per monitor, in the order of Mons
  std::shared_ptr<stream> audio;                // the sound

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
};

}  // namespace orvane::host
