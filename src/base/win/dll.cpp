/*
 * Finds libraries in one known folder, loads them and owns the resulting handle. Both factories
 * end in the private constructor, so a Dll starts with a loaded module and frees it in its
 * destructor or when another is moved in. A failed load becomes an error whose text comes from
 * SystemMessage.
 */
#include "base/win/dll.h"

#include <windows.h>

#include <utility>

#include "base/format.h"
#include "base/win/wide.h"

namespace orvane::win {

std::string SystemMessage(uint32_t code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system stores a new buffer's address through this argument, hence the
  // cast, and LocalFree must release it. IGNORE_INSERTS is needed because no values are passed for
  // placeholders such as %1.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, DWORD(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring w = n && text ? std::wstring(text, n) : std::wstring();
  if (text) LocalFree(text);
  while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
  // The cast prints high codes as negative numbers: 0x80070005 gives "error -2147024891".
  if (w.empty()) return Format("error %d", int(code));
  return Narrow(w);
}

std::wstring ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return L"";
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    // A path cut short fills the buffer exactly; the longest path Windows has is 32767.
    if (buf.size() >= 32768) return L"";
    // From 260 the size doubles to 33280, the first at or above 32768, so there are at most eight
    // calls.
    buf.resize(buf.size() * 2);
  }
}

std::wstring BesideExecutable(std::wstring_view file) {
  std::wstring exe = ExecutablePath();
  if (exe.empty()) return L"";
  // The slash is kept, so the file name can be appended directly.
  size_t slash = exe.find_last_of(L"\\/");
  return (slash == std::wstring::npos ? std::wstring() : exe.substr(0, slash + 1)) +
         std::wstring(file);
}

Result<Dll> Dll::NextToExecutable(std::string_view file) {
  std::wstring path = BesideExecutable(Wide(file));
  if (path.empty() || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return Errorf("%s not found next to %s", file, Narrow(ExecutablePath()));
  }
  // The full path alone decides; the library's own dependencies are looked up from its folder
  // and the system folder, not from the current folder.
  HMODULE m = LoadLibraryExW(path.c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!m) return Errorf("load %s: %s", Narrow(path), SystemMessage(GetLastError()));
  return Dll(m, std::string(file));
}

Result<Dll> Dll::FromSystem(std::string_view file) {
  HMODULE m = LoadLibraryExW(Wide(file).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!m) return Errorf("load %s: %s", file, SystemMessage(GetLastError()));
  return Dll(m, std::string(file));
}

Dll::Dll(Dll&& other) noexcept
    : module_(std::exchange(other.module_, nullptr)), file_(std::move(other.file_)) {}

Dll& Dll::operator=(Dll&& other) noexcept {
  // Without this test, self-assignment would free the library and keep its dead handle.
  if (this != &other) {
    if (module_) FreeLibrary(static_cast<HMODULE>(module_));
    module_ = std::exchange(other.module_, nullptr);
    file_ = std::move(other.file_);
  }
  return *this;
}

Dll::~Dll() {
  if (module_) FreeLibrary(static_cast<HMODULE>(module_));
}

Dll::Proc Dll::Symbol(const char* name) const {
  if (!module_) return nullptr;
  return reinterpret_cast<Proc>(GetProcAddress(static_cast<HMODULE>(module_), name));
}

// Clears the handle, so the destructor unloads nothing and Symbol returns null from then on;
// resolve functions first.
void* Dll::Keep() { return std::exchange(module_, nullptr); }

}  // namespace orvane::win
