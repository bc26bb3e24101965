/*
 * Writes log entries to a shared file or to standard error. Line builds the prefix and, under the
 * output lock, passes it to File::AppendLine, which cleans the message with OneLine and hands the
 * finished text to Append. Append takes the file's own lock and is where rotation happens, so the
 * locks are taken in one order: output, then file.
 */
#include "base/log.h"

#include <ctime>
#include <mutex>

#include "base/files.h"

namespace orvane::log {
namespace {

// A function-local static is built at first use, so logging from another file's static initialiser
// finds it ready.
std::mutex& OutputMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<File>& Output() {
  static std::shared_ptr<File> out;
  return out;
}

void Hex(std::string& out, const char* form, unsigned v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, form, v);
  out += buf;
}

// Length of the well-formed UTF-8 sequence at the start of s (1 to 4), 0 when it is not one.
size_t SequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  unsigned c = b(0);
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xe0 && b(1) < 0xa0) return 0;   // overlong
    if (c == 0xed && b(1) >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xf0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xf4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string OneLine(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string out;
  out.reserve(message.size());
  while (!message.empty()) {
    unsigned char c = static_cast<unsigned char>(message[0]);
    size_t n = SequenceLength(message);
    // Only the one bad byte is escaped and scanning resumes right after it: the bytes e2 41 come
    // out as \xe2A.
    if (n == 0) {
      Hex(out, "\\x%02x", c);
      n = 1;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      Hex(out, "\\x%02x", c);
    } else if (c == 0xc2 && static_cast<unsigned char>(message[1]) < 0xa0) {
      Hex(out, "\\u%04x", static_cast<unsigned char>(message[1]));  // C1: U+0080-U+009F
    } else {
      out.append(message.substr(0, n));
    }
    message.remove_prefix(n);
  }
  return out;
}

File::File(std::FILE* f, std::string path, uint64_t rotate_at)
    : f_(f), path_(std::move(path)), rotate_at_(rotate_at) {
  // Starts the count at what the file already holds, so rotation takes earlier runs into account.
  if (f_ && std::fseek(f_, 0, SEEK_END) == 0) {
    long at = std::ftell(f_);
    if (at > 0) size_ = uint64_t(at);
  }
}

File::~File() {
  if (f_) std::fclose(f_);
}

void File::Append(std::string_view text) {
  std::lock_guard lock(mu_);
  if (!f_) return;
  // Checked before writing, so a text is not split over two files. With a limit of 100 and 95
  // bytes held, 5 more still fit and 10 more rotate first. An empty file does not rotate, so a
  // single text above the limit is still written.
  if (rotate_at_ > 0 && size_ > 0 && size_ + text.size() > rotate_at_) {
    // Closed before the rename (Windows renames no open file), reopened under the old name.
    std::fclose(f_);
    // Cleared so that neither the destructor nor a later Append touches the closed stream if
    // reopening fails.
    f_ = nullptr;
    bool moved = files::Rename(path_, path_ + ".1").has_value();
    if (auto f = files::OpenAppend(path_, 0)) {
      f_ = *f;
      // After a failed rename the old content is still there, so the count stays and the next
      // Append tries to rotate again.
      if (moved) size_ = 0;
    }
    if (!f_) return;
  }
  std::fwrite(text.data(), 1, text.size(), f_);
  std::fflush(f_);
  size_ += text.size();
}

void File::AppendLine(std::string_view prefix, std::string_view message) {
  std::string line(prefix);
  line += OneLine(message);
  line.push_back('\n');
  Append(line);
}

Result<std::shared_ptr<File>> OpenFile(const std::string& path, uint64_t limit) {
  std::FILE* f = ORV_TRY(files::OpenAppend(path, limit));
  // No rotate_at is passed: the limit acts once, at opening.
  return std::make_shared<File>(f, path);
}

Result<std::shared_ptr<File>> OpenRotating(const std::string& path, uint64_t limit) {
  std::FILE* f = ORV_TRY(files::OpenAppend(path, 0));
  auto file = std::make_shared<File>(f, path, limit);
  file->Append("");  // a file already past the limit rotates now
  return file;
}

void SetOutput(std::shared_ptr<File> file) {
  // Line holds the same lock while writing, so no entry is under way in the old file when it is
  // released here.
  std::lock_guard lock(OutputMutex());
  Output() = std::move(file);
}

std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  files::LocalTime(now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Line(std::string_view message) {
  std::string prefix = Prefix();
  std::lock_guard lock(OutputMutex());
  if (auto& out = Output()) {
    out->AppendLine(prefix, message);
  } else {
    std::string line = prefix + OneLine(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace orvane::log
