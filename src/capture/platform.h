// capture/platform.h: the pieces of the capture module that differ per system, one definition
// each in capture/linux/platform.cpp and capture/win/platform.cpp.
#pragma once

#include <string>
#include <vector>

#include "capture/args.h"
#include "capture/encoders.h"

namespace orvane::capture {

// The FFmpeg program: "ffmpeg" (Windows: "ffmpeg.exe") in the folder of the running executable
// when that file exists, else the bare name, found through the search path. Looked up once.
const std::string& FFmpegPath();

// The capture command line of this system (DesktopDuplicationArgs or X11GrabArgs).
std::vector<std::string> PlatformVideoArgs(const VideoOptions& o, const std::string& encoder);

}  // namespace orvane::capture
