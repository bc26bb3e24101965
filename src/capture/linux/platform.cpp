/*
 * Supplies the Linux choices behind the platform interface: the FFmpeg program, the encoder
 * catalogue and X11 grab arguments.
 */
#include "capture/platform.h"

#include <unistd.h>

#include <filesystem>

namespace orvane::capture {

const std::string& FFmpegPath() {
  // Looked up once per process; without an executable ffmpeg beside our own binary, the bare name
  // leaves the search to PATH.
  static const std::string path = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      auto beside = exe.parent_path() / "ffmpeg";
      if (::access(beside.c_str(), X_OK) == 0) return beside.string();
    }
    return std::string("ffmpeg");
  }();
  return path;
}

const Catalogue& PlatformCatalogue() { return LinuxCatalogue(); }

std::vector<std::string> PlatformVideoArgs(const VideoOptions& o, const std::string& encoder) {
  return X11GrabArgs(o, encoder);
}

}  // namespace orvane::capture
