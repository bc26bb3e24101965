// host/media.h: what the host's media set-up is made of: the codec capabilities, the engines
// and the shared streams (Init and VideoCap of Host use these).
#pragma once

#include <functional>
#include <string>

#include "host/stream.h"
#include "rtc/capability.h"
#include "rtc/engine.h"

namespace orvane::host {

// The video capability for the configured codec: "av1" and "hevc" when codec_ok says an encoder
// exists for them (or codec_ok is none), H.264 otherwise. H.264 announces the profile the
// encoder sends: High (640032) from a hardware encoder, Constrained Baseline (42e032) from the
// software one; the level and the other parameters are the same.
rtc::Capability videoCapability(const std::string& codec,
                                const std::function<bool(const std::string&)>& codec_ok,
                                bool h264_high);

}  // namespace orvane::host
