// capture/encoders.h: which video encoders this PC can run, found by trying them.
//
// The catalogue lists, per codec, the encoders in the order they are tried. An encoder "works"
// when FFmpeg encodes one black 256x256 frame with it and exits with status 0 within
// kProbeTimeout; a probe that takes longer is killed and counts as failed, so a hung driver never
// holds up the callers (the probe runs under the module lock, and StartVideo may wait for it).
// Answers are cached for the life of the process under one module-wide mutex: the automatic
// choice per codec (Encoder) and the verdict per encoder (Works). Safe from any thread; callers
// wait for a probe that another thread runs.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace orvane::capture {

// codec → encoder names in the order they are tried.
using Catalogue = std::vector<std::pair<std::string, std::vector<std::string>>>;
// codec → the families of its working encoders, in catalogue order.
using EncoderMap = std::map<std::string, std::vector<std::string>>;

// Windows: NVENC, AMF, then the software encoder for H.264.
const Catalogue& WindowsCatalogue();
// Linux: NVENC and VAAPI where a device answers, then the software encoder for H.264.
const Catalogue& LinuxCatalogue();
// The catalogue of the running system (capture/platform.h).
const Catalogue& PlatformCatalogue();

// The family an encoder belongs to: "nvenc", "amf", "vaapi", otherwise "software".
std::string FamilyOf(const std::string& encoder);
// Whether encoder belongs to family ("nvenc", "amf", "vaapi", "software"); unknown families match
// nothing.
bool InFamily(const std::string& encoder, const std::string& family);

inline constexpr std::chrono::seconds kProbeTimeout{5};

// The probe's command line (without the program).
std::vector<std::string> ProbeArgs(const std::string& encoder);
// Runs one probe with program; true when it exits with status 0 within timeout.
bool Probe(const std::string& program, const std::string& encoder,
           std::chrono::milliseconds timeout = kProbeTimeout);

// The automatic choice for codec: the first working encoder of the catalogue; empty when none
// works or the codec is unknown. Logs the choice once per codec.
std::string Encoder(const std::string& codec);
// Whether encoder works (probed once per process).
bool Works(const std::string& encoder);
// The first working encoder of codec in family; empty for an unknown family or when none works.
std::string PickEncoder(const std::string& codec, const std::string& family);
// codec → families of its working encoders; codecs without one are absent.
EncoderMap Available();

// The encoder a capture runs: the given name, else the automatic choice for codec ("h264" when
// empty), else libx264.
std::string ResolveEncoder(const std::string& codec, const std::string& encoder);

// The encoder a capture of codec runs with the configured family ("auto" or empty: automatic):
// PickEncoder when the family has a working encoder, else ResolveEncoder's choice. What the
// offer of a session should describe (H264ProfileLevelID).
std::string ChosenEncoder(const std::string& codec, const std::string& family);

// The H.264 profile-level-id (hex, level 5.0) of the stream an H.264 encoder sends with our
// arguments: libx264 sends Constrained Baseline "42e032", NVENC and VAAPI High "640032", AMF its
// default Main "4d0032". Empty for encoders of other codecs.
std::string H264ProfileLevelID(const std::string& encoder);

}  // namespace orvane::capture
