/*
 * Supplies the Windows side of a few desktop tasks: finding the shared data folder, building the
 * command that opens a page, and showing an error box that blocks until it is dismissed.
 */
#include <windows.h>

#include <cstdlib>

#include "app/desktop.h"
#include "base/files.h"
#include "base/utf.h"

namespace orvane::app {

std::vector<std::string> serviceDirs() {
  const char* pd = std::getenv("ProgramData");
  // Used when the variable is unset or empty.
  std::string base = pd && *pd ? pd : "C:\\ProgramData";
  return {files::Join(base, "OrvaneRemote")};
}

std::vector<std::string> OpenPageCommand(const std::string& url) {
  return {"rundll32", "url.dll,FileProtocolHandler", url};
}

void ShowMessage(const std::string& title, const std::string& text) {
  std::u16string t = utf::ToUTF16(title), m = utf::ToUTF16(text);
  MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(m.c_str()),
              reinterpret_cast<const wchar_t*>(t.c_str()), MB_OK | MB_ICONERROR);
}

}  // namespace orvane::app
