#include "capture/platform.h"

#include <windows.h>

#include <string>

#include "base/win/wide.h"

namespace orvane::capture {

const std::string& FFmpegPath() {
  static const std::string path = [] {
    std::wstring exe(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, exe.data(), DWORD(exe.size()));
      if (n == 0) return std::string("ffmpeg");
      if (n < exe.size()) {
        exe.resize(n);
        break;
      }
      exe.resize(exe.size() * 2);
    }
    std::wstring beside = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"ffmpeg.exe";
    DWORD attrs = GetFileAttributesW(beside.c_str());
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
