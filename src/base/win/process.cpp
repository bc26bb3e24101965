/*
 * Starts programs without a console window or waiting for them; the two allocator functions do
 * nothing here.
 */
#include <windows.h>

#include "base/format.h"
#include "base/process.h"
#include "base/win/wide.h"

namespace orvane::process {

Result<> StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("start: no program");
  std::wstring line = win::Wide(WindowsCommandLine(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may modify the command line, so it needs a writable buffer.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi)) {
    return Errorf("start %s: error %d", argv[0], int(GetLastError()));
  }
  // Closing these handles does not end the child.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

void LimitAllocatorArenas() {}

void ReturnFreeMemory() {}

}  // namespace orvane::process
