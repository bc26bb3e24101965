#include "base/log.h"

#include <ctime>
#include <mutex>

#include "base/files.h"

namespace orvane::log {
namespace {

std::mutex& OutputMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<File>& Output() {
  static std::shared_ptr<File> out;
  return out;
}

}  // namespace

File::~File() {
  if (f_) std::fclose(f_);
}

void File::Append(std::string_view text) {
  if (!f_) return;
  std::fwrite(text.data(), 1, text.size(), f_);
  std::fflush(f_);
}

Result<std::shared_ptr<File>> OpenFile(const std::string& path, uint64_t limit) {
  std::FILE* f = ORV_TRY(files::OpenAppend(path, limit));
  return std::make_shared<File>(f);
}

void SetOutput(std::shared_ptr<File> file) {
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
  std::string line = Prefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(OutputMutex());
  if (auto& out = Output()) {
    out->Append(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace orvane::log
