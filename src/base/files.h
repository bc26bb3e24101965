// base/files.h: the few file operations whose safe form differs per platform.
// Implemented in base/linux/files.cpp and base/win/files.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::files {

// Writes data to path + ".tmp" (created or truncated, with the given mode), flushes it to disk,
// then renames it over path. On failure path keeps its old content and the temporary is removed.
Result<> WriteAtomic(const std::string& path, std::string_view data, int mode);

// Creates dir and its missing parents with the given mode (existing folders are left as they are).
Result<> MakeDirs(const std::string& dir, int mode);

// Opens path for appending, creating it with mode 0600; emptied first when larger than limit
// (0: no limit).
Result<std::FILE*> OpenAppend(const std::string& path, uint64_t limit);

// Renames from to to, replacing a file there (both closed).
Result<> Rename(const std::string& from, const std::string& to);

// The whole file. A missing file gives an error of kind kNotFound.
inline constexpr std::string_view kNotFound = "not found";
Result<std::string> ReadAll(const std::string& path);

// Whether path exists: true, false, or an error when that cannot be told (permission, I/O).
Result<bool> Exists(const std::string& path);

// localtime_r / localtime_s.
void LocalTime(std::time_t t, std::tm* out);

// The computer's host name as the system gives it.
std::string HostName();

// Joins folder and name with the platform's separator.
std::string Join(std::string_view dir, std::string_view name);

}  // namespace orvane::files
