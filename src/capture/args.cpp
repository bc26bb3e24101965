#include "capture/args.h"

#include "base/format.h"
#include "capture/encoders.h"
#include "capture/platform.h"

namespace orvane::capture {
namespace {

bool EndsWith(const std::string& s, std::string_view end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

void Append(std::vector<std::string>& out, std::initializer_list<std::string> more) {
  out.insert(out.end(), more);
}

// The frames keep the times they were grabbed at. Without this the muxer's constant frame
// rate makes FFmpeg repeat frames to fill every gap a late encoder leaves, which makes it later
// still: a queue that only grows. Frames that would share a time are dropped instead.
void AppendFrameTiming(std::vector<std::string>& out) { Append(out, {"-fps_mode", "vfr"}); }

}  // namespace

bool ScaledSize(int width, int height, int max_height, Size* out) {
  if (max_height <= 0 || max_height >= height || width <= 0) return false;
  int h = max_height / 2 * 2;
  // Rounding the quotient up to even keeps the aspect closest for odd results (1366x768 → 1280).
  int w = (width * h / height + 1) / 2 * 2;
  *out = {w, h};
  return true;
}

int EffectiveFPS(int fps) { return fps < 1 ? kDefaultFPS : fps; }
int EffectiveBitrateK(int bitrate_k) { return bitrate_k <= 0 ? kDefaultBitrateK : bitrate_k; }

std::vector<std::string> EncoderArgs(const std::string& encoder, int bitrate_k, int fps) {
  std::string rate = Format("%dk", bitrate_k);
  std::string buffer = Format("%dk", 2 * bitrate_k / fps);  // two frames' worth of bits
  if (EndsWith(encoder, "_nvenc")) {
    std::vector<std::string> out = {
        "-c:v", encoder, "-preset", "p1", "-tune", "ull", "-zerolatency", "1",  "-delay",   "0",
        "-rc",  "vbr",   "-cq",     "23", "-b:v",  "0",   "-maxrate",     rate, "-bufsize", buffer};
    if (encoder == "h264_nvenc") Append(out, {"-profile:v", "high"});
    if (encoder == "hevc_nvenc") Append(out, {"-profile:v", "main"});
    return out;
  }
  if (EndsWith(encoder, "_amf")) {
    return {"-c:v",     encoder, "-usage", "ultralowlatency", "-quality", "speed",    "-rc",
            "vbr_peak", "-b:v",  rate,     "-maxrate",        rate,       "-bufsize", buffer};
  }
  if (EndsWith(encoder, "_vaapi")) {
    std::vector<std::string> out = {"-c:v", encoder,    "-rc_mode", "VBR",      "-b:v",
                                    rate,   "-maxrate", rate,       "-bufsize", buffer};
    if (encoder == "h264_vaapi") Append(out, {"-profile:v", "high"});
    if (encoder == "hevc_vaapi") Append(out, {"-profile:v", "main"});
    return out;
  }
  return {"-c:v",     "libx264", "-preset",    "ultrafast", "-tune",    "zerolatency",
          "-crf",     "23",      "-maxrate",   rate,        "-bufsize", buffer,
          "-pix_fmt", "yuv420p", "-profile:v", "baseline"};
}

std::vector<std::string> DesktopDuplicationArgs(const VideoOptions& o, const std::string& encoder) {
  int fps = EffectiveFPS(o.fps);
  int rate = EffectiveBitrateK(o.bitrate_k);
  Size to;
  bool scale = ScaledSize(o.width, o.height, o.max_height, &to);
  std::string graph = Format("ddagrab=output_idx=%d:framerate=%d:draw_mouse=%s:dup_frames=1",
                             o.output, fps, o.draw_cursor ? "1" : "0");
  if (encoder == kSoftwareEncoder) {
    // Only the software encoder needs the frames in system memory. No fps filter after the
    // download: ddagrab already paces itself to the frame rate (and repeats a still desktop),
    // and behind an encoder slower than real time the filter fills its steady timeline with
    // copies that the encoder then falls further behind on, for ever.
    graph += ",hwdownload,format=bgra";
    if (scale) graph += Format(",scale=%d:%d", to.w, to.h);
  } else if (scale) {
    graph += Format(",scale_d3d11=width=%d:height=%d", to.w, to.h);
  }
  std::vector<std::string> out = {"-hide_banner",
                                  "-loglevel",
                                  "error",
                                  "-nostdin",
                                  "-init_hw_device",
                                  Format("d3d11va=dx:%d", o.adapter),
                                  "-filter_hw_device",
                                  "dx",
                                  "-filter_complex",
                                  graph};
  AppendFrameTiming(out);
  auto tail = VideoOutputArgs(encoder, rate, fps, o.port);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::vector<std::string> X11GrabArgs(const VideoOptions& o, const std::string& encoder) {
  int fps = EffectiveFPS(o.fps);
  int rate = EffectiveBitrateK(o.bitrate_k);
  Size to;
  bool scale = ScaledSize(o.width, o.height, o.max_height, &to);
  bool vaapi = EndsWith(encoder, "_vaapi");
  std::vector<std::string> out = {"-hide_banner", "-loglevel",
                                  "error",        "-nostdin",
                                  "-f",           "x11grab",
                                  "-draw_mouse",  o.draw_cursor ? "1" : "0",
                                  "-framerate",   std::to_string(fps),
                                  "-video_size",  Format("%dx%d", o.width, o.height),
                                  "-i",           Format("%s+%d,%d", o.display, o.x, o.y)};
  // x11grab paces itself to -framerate and grabs the screen as it is when the encoder asks for
  // the next frame, so a slow encoder gets fewer, current frames. An fps filter here would
  // instead fill its steady timeline with copies that a slow encoder falls further behind on.
  std::string graph;
  if (vaapi) {
    Append(out, {"-init_hw_device", "vaapi=va:/dev/dri/renderD128", "-filter_hw_device", "va"});
    graph = "format=nv12,hwupload";
    if (scale) graph += Format(",scale_vaapi=w=%d:h=%d", to.w, to.h);
  } else if (scale) {
    graph = Format("scale=%d:%d", to.w, to.h);
  }
  if (!graph.empty()) Append(out, {"-filter_complex", graph});
  AppendFrameTiming(out);
  auto tail = VideoOutputArgs(encoder, rate, fps, o.port);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::vector<std::string> VideoArgs(const VideoOptions& o) {
  return PlatformVideoArgs(o, ResolveEncoder(o.codec, o.encoder));
}

std::vector<std::string> VideoOutputArgs(const std::string& encoder, int bitrate_k, int fps,
                                         int port) {
  // No B-frames (they add a frame of delay), a key frame every four seconds, parameter sets
  // repeated before each key frame (a viewer that joins late can decode), and RTP packets that
  // fit a WebRTC packet after SRTP and extensions.
  std::vector<std::string> out = EncoderArgs(encoder, bitrate_k, fps);
  Append(out, {"-bf", "0", "-g", std::to_string(4 * fps), "-bsf:v", "dump_extra", "-strict",
               "experimental", "-flush_packets", "1", "-f", "rtp", "-pkt_size", "1200",
               "-payload_type", "96", Format("rtp://127.0.0.1:%d", port)});
  return out;
}

std::vector<std::string> OpusOutputArgs(int port) {
  return {"-af",
          "aresample=48000",
          "-ac",
          "2",
          "-c:a",
          "libopus",
          "-b:a",
          "128k",
          "-application",
          "lowdelay",
          "-frame_duration",
          "10",
          "-flush_packets",
          "1",
          "-f",
          "rtp",
          "-payload_type",
          "111",
          Format("rtp://127.0.0.1:%d", port)};
}

std::vector<std::string> AudioArgs(const std::string& sample_format, int sample_rate, int channels,
                                   int port) {
  // Raw samples carry no header to probe: without a tiny probe and no analysis FFmpeg reads about
  // a second of sound before it encodes anything, so every session's sound would start that
  // much after its picture.
  std::vector<std::string> out = {"-hide_banner",
                                  "-loglevel",
                                  "error",
                                  "-probesize",
                                  "32",
                                  "-analyzeduration",
                                  "0",
                                  "-f",
                                  sample_format,
                                  "-ar",
                                  std::to_string(sample_rate),
                                  "-ac",
                                  std::to_string(channels),
                                  "-i",
                                  "pipe:0"};
  auto tail = OpusOutputArgs(port);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace orvane::capture
