/*
 * Asks the shell for the user's roaming application data folder and returns its path as UTF-8.
 */
#include <windows.h>  // first: the headers below need its types

#include <knownfolders.h>
#include <shlobj.h>

#include "base/format.h"
#include "base/paths.h"
#include "base/win/wide.h"

namespace orvane::paths {

Result<std::string> UserConfigDir() {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr)) {
    if (path) CoTaskMemFree(path);
    return Errorf("roaming application data folder: %#x", uint32_t(hr));
  }
  // The shell's buffer belongs to the caller, so copy the text before freeing it.
  std::string out = win::Narrow(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace orvane::paths
