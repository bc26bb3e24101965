// base/log.h: the process-wide line logger.
//
// Every entry is one line "2006/01/02 15:04:05 message" in local time, written whole under one
// lock, to standard error until SetOutput hands it an opened log file. Safe from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace orvane::log {

// An open append-only log file; closes on destruction.
class File {
 public:
  explicit File(std::FILE* f) : f_(f) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  std::FILE* get() const { return f_; }
  // Appends text as it stands and flushes; one call is one write.
  void Append(std::string_view text);

 private:
  std::FILE* f_;
};

// Opens path for appending, creating it with mode 0600; a file larger than limit bytes (0 means
// no limit) is emptied first.
Result<std::shared_ptr<File>> OpenFile(const std::string& path, uint64_t limit);

// Sends the process log to file (none: back to standard error).
void SetOutput(std::shared_ptr<File> file);

// Writes one line with the date and time prefix.
void Line(std::string_view message);

template <class... Args>
void Printf(std::string_view format, const Args&... args) {
  Line(Format(format, args...));
}

// The prefix for the current local time: "2006/01/02 15:04:05 ".
std::string Prefix();

}  // namespace orvane::log
