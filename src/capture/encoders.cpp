/*
 * Chooses a video encoder by running FFmpeg on a tiny test encode and remembering the verdict.
 * Encoder walks a codec's catalogue list in order and takes the first that works, while
 * PickEncoder limits the walk to one family. ResolveEncoder and ChosenEncoder add the defaults and
 * the fallback to libx264. One mutex guards both caches and stays locked during a probe, so other
 * callers wait for its answer.
 */
#include "capture/encoders.h"

#include <mutex>

#include "base/log.h"
#include "capture/args.h"
#include "capture/platform.h"
#include "capture/process.h"

namespace orvane::capture {
namespace {

bool EndsWith(const std::string& s, std::string_view end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The two caches and their mutex; they live for the life of the process, so an encoder that
// failed is not tried again before the host restarts.
std::mutex g_mu;
// Codec to chosen encoder; an empty string records that none worked.
std::map<std::string, std::string> g_codec_choice;
std::map<std::string, bool> g_works;

const std::vector<std::string>* EncodersOf(const std::string& codec) {
  for (const auto& [name, list] : PlatformCatalogue()) {
    if (name == codec) return &list;
  }
  return nullptr;
}

// The caller must hold g_mu. A failed probe is stored like a successful one.
bool WorksLocked(const std::string& encoder) {
  auto it = g_works.find(encoder);
  if (it != g_works.end()) return it->second;
  bool ok = Probe(FFmpegPath(), encoder);
  g_works[encoder] = ok;
  return ok;
}

}  // namespace

const Catalogue& WindowsCatalogue() {
  // List order is preference order. Only h264 ends in a software encoder, so hevc and av1 can end
  // up with no working choice.
  static const Catalogue c = {
      {"h264", {"h264_nvenc", "h264_amf", "libx264"}},
      {"hevc", {"hevc_nvenc", "hevc_amf"}},
      {"av1", {"av1_nvenc", "av1_amf"}},
  };
  return c;
}

const Catalogue& LinuxCatalogue() {
  static const Catalogue c = {
      {"h264", {"h264_nvenc", "h264_vaapi", "libx264"}},
      {"hevc", {"hevc_nvenc", "hevc_vaapi"}},
      {"av1", {"av1_nvenc", "av1_vaapi"}},
  };
  return c;
}

std::string FamilyOf(const std::string& encoder) {
  if (EndsWith(encoder, "_nvenc")) return "nvenc";
  if (EndsWith(encoder, "_amf")) return "amf";
  if (EndsWith(encoder, "_vaapi")) return "vaapi";
  return "software";
}

// Narrower than FamilyOf for software: only names ending in libx264 match, whereas FamilyOf calls
// anything without a known hardware suffix "software".
bool InFamily(const std::string& encoder, const std::string& family) {
  if (family == "nvenc") return EndsWith(encoder, "_nvenc");
  if (family == "amf") return EndsWith(encoder, "_amf");
  if (family == "vaapi") return EndsWith(encoder, "_vaapi");
  if (family == "software") return EndsWith(encoder, kSoftwareEncoder);
  return false;
}

std::vector<std::string> ProbeArgs(const std::string& encoder) {
  if (EndsWith(encoder, "_vaapi")) {
    // VAAPI encodes only frames that were uploaded to its device.
    return {"-hide_banner",
            "-loglevel",
            "error",
            "-init_hw_device",
            "vaapi=va:/dev/dri/renderD128",
            "-filter_hw_device",
            "va",
            "-f",
            "lavfi",
            "-i",
            "color=c=black:s=256x256",
            "-vf",
            "format=nv12,hwupload",
            "-frames:v",
            "1",
            "-c:v",
            encoder,
            "-f",
            "null",
            "-"};
  }
  // Encodes one black frame and discards the output, so the exit status alone tells whether the
  // encoder runs.
  return {"-hide_banner", "-loglevel", "error", "-f",    "lavfi", "-i",   "color=c=black:s=256x256",
          "-frames:v",    "1",         "-c:v",  encoder, "-f",    "null", "-"};
}

bool Probe(const std::string& program, const std::string& encoder,
           std::chrono::milliseconds timeout) {
  ProcessSpec spec;
  spec.argv = {program};
  auto args = ProbeArgs(encoder);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto proc = StartProcess(spec);
  // A program that cannot be started counts as a failed probe.
  if (!proc) return false;
  std::optional<int> status = (*proc)->WaitFor(timeout);
  // No status means the time ran out, so the process is still running and has to be killed.
  if (!status) {
    log::Printf("encoder probe %s: no answer after %v, taken as not working", encoder,
                Duration{timeout});
    (*proc)->Kill();
    return false;
  }
  return *status == 0;
}

std::string Encoder(const std::string& codec) {
  std::lock_guard lock(g_mu);
  auto it = g_codec_choice.find(codec);
  if (it != g_codec_choice.end()) return it->second;
  std::string chosen;
  if (const auto* list = EncodersOf(codec)) {
    for (const auto& e : *list) {
      // The verdict cache is filled on the way, so that Works and Available need not probe the
      // same encoder again.
      if (WorksLocked(e)) {
        chosen = e;
        break;
      }
    }
  }
  // Cached even when empty, so a codec without a working encoder is not walked again.
  g_codec_choice[codec] = chosen;
  log::Printf("video encoder for %s: %q", codec, chosen);
  return chosen;
}

bool Works(const std::string& encoder) {
  std::lock_guard lock(g_mu);
  return WorksLocked(encoder);
}

std::string PickEncoder(const std::string& codec, const std::string& family) {
  if (family != "nvenc" && family != "amf" && family != "vaapi" && family != "software") return "";
  const auto* list = EncodersOf(codec);
  if (!list) return "";
  for (const auto& e : *list) {
    // Works locks g_mu itself, and the mutex is not recursive, so this function and Available must
    // not hold it.
    if (InFamily(e, family) && Works(e)) return e;
  }
  return "";
}

EncoderMap Available() {
  EncoderMap out;
  for (const auto& [codec, list] : PlatformCatalogue()) {
    for (const auto& e : list) {
      // Unlike Encoder, this does not stop at the first success, so a first call may probe the
      // whole catalogue. A codec with no working encoder gets no entry.
      if (Works(e)) out[codec].push_back(FamilyOf(e));
    }
  }
  return out;
}

std::string ResolveEncoder(const std::string& codec, const std::string& encoder) {
  // A named encoder is returned as it is, without a probe.
  if (!encoder.empty()) return encoder;
  std::string chosen = Encoder(codec.empty() ? "h264" : codec);
  // The fallback ignores the codec: when no hevc encoder works, the result is libx264, which
  // produces H.264.
  return chosen.empty() ? kSoftwareEncoder : chosen;
}

std::string ChosenEncoder(const std::string& codec, const std::string& family) {
  std::string c = codec.empty() ? "h264" : codec;
  // An empty pick means automatic choice. For h264 with family "nvenc" and no working h264_nvenc,
  // ResolveEncoder goes on to the best encoder of any family.
  std::string picked = family.empty() || family == "auto" ? "" : PickEncoder(c, family);
  return ResolveEncoder(c, picked);
}

// Keep these values in step with EncoderArgs, which asks for baseline from libx264 and high from
// h264_nvenc and h264_vaapi. Encoders not named here give an empty string.
std::string H264ProfileLevelID(const std::string& encoder) {
  if (encoder == kSoftwareEncoder) return "42e032";
  if (encoder == "h264_nvenc" || encoder == "h264_vaapi") return "640032";
  if (encoder == "h264_amf") return "4d0032";
  return "";
}

}  // namespace orvane::capture
