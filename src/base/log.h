// base/log.h: the process-wide line logger.
//
// Every entry is one line "2006/01/02 15:04:05 message" in local time, written whole under one
// lock, to standard error until SetOutput hands it an opened log file. Safe from any thread.
//
// Messages carry outside text (device names, addresses, error texts of other programs), so the
// writers, not the callers, make each entry one clean line (OneLine): a caller cannot forget it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace orvane::log {

// The message as one line for a log: a trailing line break is dropped; control characters (C0,
// DEL and the C1 range U+0080-U+009F) and bytes that are not UTF-8 are written as escapes ("\n",
// "\r", "\t", "\x1b", "\u0085", "\xff"), so outside text can neither start a forged line nor
// send terminal controls. Everything else, backslashes included, stays as it is.
std::string OneLine(std::string_view message);

// An open append-only log file; closes on destruction. Safe from any thread.
class File {
 public:
  File(std::FILE* f, std::string path = "", uint64_t rotate_at = 0);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Appends text as it stands and flushes; one call is one write.
  void Append(std::string_view text);
  // Appends prefix + OneLine(message) + "\n" as one write.
  void AppendLine(std::string_view prefix, std::string_view message);

 private:
  std::mutex mu_;
  std::FILE* f_;
  std::string path_;
  uint64_t rotate_at_;
  uint64_t size_ = 0;
};

// Opens path for appending, creating it with mode 0600; a file larger than limit bytes (0 means
// no limit) is emptied first.
Result<std::shared_ptr<File>> OpenFile(const std::string& path, uint64_t limit);

// Opens path for appending like OpenFile, but rotates instead of emptying: a file that holds
// more than limit bytes at open, or would after an append, is renamed to path + ".1" (replacing
// the one before) and a new file begins. At most about twice limit stays on disk. A failed
// rotation keeps appending to the file it has.
Result<std::shared_ptr<File>> OpenRotating(const std::string& path, uint64_t limit);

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
