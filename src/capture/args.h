// capture/args.h: the FFmpeg command lines of the capture module, as pure functions.
//
// A monitor's video goes from the grabber through the filter graph to one encoder and leaves as
// RTP (payload type 96, packets of at most 1200 bytes) for a UDP port on 127.0.0.1; the sound
// arrives as raw samples on standard input and leaves as Opus RTP (payload type 111). On Windows
// the grabber is Desktop Duplication (ddagrab) on the D3D11 device of the monitor's adapter; on
// Linux it is x11grab of the monitor's rectangle on the X display. Both forms are built here so
// that each is tested on every machine; capture/platform.h picks the one of the running system.
#pragma once

#include <string>
#include <vector>

namespace orvane::capture {

// What the argument builder needs to know about one capture.
struct VideoOptions {
  int port = 0;         // the UDP port that receives the RTP
  int adapter = 0;      // DXGI adapter index (Windows)
  int output = 0;       // DXGI output index on that adapter (Windows)
  int fps = 0;          // below 1: 60
  int bitrate_k = 0;    // kbit/s; 0 or less: 20000
  std::string codec;    // "h264", "hevc", "av1"; empty: "h264"
  std::string encoder;  // encoder name; empty: the automatic choice for the codec
  bool draw_cursor = true;
  int width = 0;  // the monitor's size in physical pixels
  int height = 0;
  int max_height = 0;  // 0: no limit
  // Linux: the X display and the monitor's top-left corner on it.
  std::string display;
  int x = 0;
  int y = 0;
};

inline constexpr int kDefaultFPS = 60;
inline constexpr int kDefaultBitrateK = 20000;
inline constexpr char kSoftwareEncoder[] = "libx264";

// The size a monitor is scaled to under a height limit; none when no scaling applies (no limit,
// a limit at or above the monitor's height, or an unknown width).
struct Size {
  int w = 0;
  int h = 0;
  bool operator==(const Size&) const = default;
};
bool ScaledSize(int width, int height, int max_height, Size* out);

// Frame rate and bitrate with their defaults applied.
int EffectiveFPS(int fps);
int EffectiveBitrateK(int bitrate_k);

// The encoder's own arguments ("-c:v" <name> ...) at the given rate in kbit/s and frame rate.
std::vector<std::string> EncoderArgs(const std::string& encoder, int bitrate_k, int fps);

// What follows a video input: the encoder's arguments (EncoderArgs) and its RTP output to port on
// 127.0.0.1 (no B-frames, a key frame every four seconds with the parameter sets before it,
// payload type 96, packets of at most 1200 bytes). Every video command line ends with these, the
// capture's and the test source's alike, so that both send the same kind of stream.
std::vector<std::string> VideoOutputArgs(const std::string& encoder, int bitrate_k, int fps,
                                         int port);

// What follows a sound input: 48 kHz stereo Opus (128 kbit/s, 10 ms frames, tuned for low delay)
// as RTP with payload type 111 to port on 127.0.0.1.
std::vector<std::string> OpusOutputArgs(int port);

// The Windows command line: Desktop Duplication, GPU scaling (software scaling after the download
// for libx264), the encoder, RTP. encoder must not be empty.
std::vector<std::string> DesktopDuplicationArgs(const VideoOptions& o, const std::string& encoder);
// The Linux command line: x11grab of the monitor's rectangle, software scaling (VAAPI uploads the
// frames and scales on the GPU), the encoder, RTP. encoder must not be empty.
std::vector<std::string> X11GrabArgs(const VideoOptions& o, const std::string& encoder);

// The command line of this system for o; an empty encoder is chosen first (Encoder of the codec,
// else libx264), which may probe.
std::vector<std::string> VideoArgs(const VideoOptions& o);

// Raw interleaved samples on standard input ("f32le" or "s16le") to 48 kHz stereo Opus RTP.
std::vector<std::string> AudioArgs(const std::string& sample_format, int sample_rate, int channels,
                                   int port);

}  // namespace orvane::capture
