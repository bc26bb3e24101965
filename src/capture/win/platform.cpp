/*
 * Supplies the Windows side of the capture module: where FFmpeg is found, which encoder catalogue
 * applies and how the capture command line is built.
 */
#include "capture/platform.h"

#include <windows.h>

#include <string>

#include "base/win/dll.h"
#include "base/win/wide.h"

namespace orvane::capture {

const std::string& FFmpegPath() {
  static const std::string path = [] {
    std::wstring beside = win::BesideExecutable(L"ffmpeg.exe");
    if (beside.empty()) return std::string("ffmpeg");
    DWORD attrs = GetFileAttributesW(beside.c_str());
    // A folder named ffmpeg.exe does not count, and neither does a path whose attributes cannot be
    // read.
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return win::Narrow(beside);
    }
    return std::string("ffmpeg");
  }();
  return path;
}

const Catalogue& PlatformCatalogue() { return WindowsCatalogue(); }

std::vector<std::string> PlatformVideoArgs(const VideoOptions& o, const std::string& encoder) {
  return DesktopDuplicationArgs(o, encoder);
}

}  // namespace orvane::capture
