/*
 * Implements the file helpers on Win32 calls, with UTF-8 paths converted to wide strings at each
 * call. Failures come back as error results carrying the system's error number. WriteAtomic is the
 * one with a strict order: write a temporary file, flush it, close it, then move it over the
 * target.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <ctime>

#include "base/files.h"
#include "base/format.h"
#include "base/win/wide.h"

namespace orvane::files {
namespace {

std::string LastError() { return Format("error %d", int(GetLastError())); }

}  // namespace

Result<> WriteAtomic(const std::string& path, std::string_view data, int /*mode*/) {
  // Windows has no mode bits: the data folder's rights (set by the installer) protect the file.
  std::string tmp = path + ".tmp";
  // Share mode 0 makes a second open of the same temporary file fail while this handle is open.
  // The file sits beside the target, so the final move stays within one folder.
  HANDLE h = CreateFileW(win::Wide(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Errorf("open %s: %s", tmp, LastError());
  bool ok = true;
  while (ok && !data.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length, so large data goes in pieces of at most 1 GiB: 2.5 GiB is
    // written as 1, 1 and 0.5.
    DWORD chunk = data.size() > 1u << 30 ? 1u << 30 : DWORD(data.size());
    ok = WriteFile(h, data.data(), chunk, &n, nullptr) != 0;
    data.remove_prefix(n);
  }
  // The data must reach the disk before the move, or a crash could leave the target name on
  // incomplete contents.
  if (ok) ok = FlushFileBuffers(h) != 0;
  // Read the error now, since CloseHandle and DeleteFileW may overwrite it.
  std::string why = ok ? "" : LastError();
  CloseHandle(h);
  if (!ok) {
    DeleteFileW(win::Wide(tmp).c_str());
    return Errorf("write %s: %s", tmp, why);
  }
  if (!MoveFileExW(win::Wide(tmp).c_str(), win::Wide(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    why = LastError();
    DeleteFileW(win::Wide(tmp).c_str());
    return Errorf("rename %s %s: %s", tmp, path, why);
  }
  return {};
}

Result<> MakeDirs(const std::string& dir, int /*mode*/) {
  if (dir.empty()) return Fail("mkdir: empty path");
  std::wstring w = win::Wide(dir);
  // Creates each prefix in turn: for C:\a\b, i=2 gives the skipped "C:", i=4 gives C:\a and i=6
  // the whole path. Starting at 1 avoids an empty prefix for a leading slash.
  for (size_t i = 1; i <= w.size(); ++i) {
    if (i == w.size() || w[i] == L'\\' || w[i] == L'/') {
      std::wstring part = w.substr(0, i);
      if (part.size() == 2 && part[1] == L':') continue;  // drive letter
      if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return Errorf("mkdir %s: %s", win::Narrow(part), LastError());
      }
    }
  }
  return {};
}

Result<std::FILE*> OpenAppend(const std::string& path, uint64_t limit) {
  std::wstring w = win::Wide(path);
  struct _stat64 st {};
  // A file over the limit is emptied, not trimmed; one exactly at the limit is kept, and 0 means
  // no limit.
  if (limit > 0 && _wstat64(w.c_str(), &st) == 0 && uint64_t(st.st_size) > limit) {
    std::FILE* t = _wfopen(w.c_str(), L"wb");
    if (t) std::fclose(t);
  }
  std::FILE* f = _wfopen(w.c_str(), L"ab");
  if (!f) return Errorf("open %s: %s", path, LastError());
  return f;
}

Result<> Rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win::Wide(from).c_str(), win::Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Errorf("rename %s %s: %s", from, to, LastError());
  }
  return {};
}

Result<std::string> ReadAll(const std::string& path) {
  // Sharing for writing lets a file be read while another handle has it open for writing.
  HANDLE h = CreateFileW(win::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
      return Fail(Format("open %s: no such file or directory", path), kNotFound);
    }
    return Errorf("open %s: error %d", path, int(e));
  }
  std::string out;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(h);
  return out;
}

Result<bool> Exists(const std::string& path) {
  DWORD attr = GetFileAttributesW(win::Wide(path).c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) return true;
  // Only these two codes mean absence; others, such as access denied, are errors.
  DWORD e = GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return false;
  return Errorf("stat %s: error %d", path, int(e));
}

void LocalTime(std::time_t t, std::tm* out) { localtime_s(out, &t); }

std::string HostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // Goes in as the capacity with the terminator and comes back as the length without it.
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &n)) return "localhost";
  return win::Narrow(std::wstring_view(buf, n));
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out.push_back('\\');
  out.append(name);
  return out;
}

}  // namespace orvane::files
