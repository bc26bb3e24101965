/*
 * Wraps the POSIX file calls for whole-file reads and writes, directory creation, renames and
 * append-only streams. System errors reach the caller as text in a Result, and errno is turned
 * into that text before a clean-up close or unlink can overwrite it. Descriptors are opened
 * close-on-exec, so a program started later does not inherit them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"

namespace orvane::files {
namespace {

std::string Errno() { return std::strerror(errno); }

// A write may take fewer bytes than asked, so the loop drops the n bytes taken and goes on with
// the rest; EINTR retries the same bytes. Empty data succeeds without a write.
Result<> WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno());
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

}  // namespace

// The data goes to a temporary beside path, is synced, and only then takes the name by rename, so
// a reader sees the old content or the new, not a part. The temporary's name is fixed: callers
// must not write one path from two places at once.
Result<> WriteAtomic(const std::string& path, std::string_view data, int mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("open %s: %s", tmp, Errno());
  // The mode given to open applies only to a new file; an old temporary keeps its own.
  ::fchmod(fd, mode_t(mode));
  auto written = WriteAllFd(fd, data);
  if (written && ::fsync(fd) != 0) written = Fail(Errno());
  // The close runs whether or not the write worked, but its error counts only if nothing failed
  // before, which keeps the first cause.
  if (::close(fd) != 0 && written) written = Fail(Errno());
  if (!written) {
    ::unlink(tmp.c_str());
    return Errorf("write %s: %v", tmp, written.error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string why = Errno();
    ::unlink(tmp.c_str());
    return Errorf("rename %s %s: %s", tmp, path, why);
  }
  return {};
}

Result<> MakeDirs(const std::string& dir, int mode) {
  if (dir.empty()) return Fail("mkdir: empty path");
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" gives "/a", then npos and the whole
    // "/a/b", which ends the loop.
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode_t(mode)) != 0 && errno != EEXIST) {
      return Errorf("mkdir %s: %s", partial, Errno());
    }
  }
  // mkdir reports EEXIST for a plain file too, so only this check proves that dir is a directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Errorf("mkdir %s: %s", dir, Errno());
  if (!S_ISDIR(st.st_mode)) return Errorf("mkdir %s: not a directory", dir);
  return {};
}

Result<std::FILE*> OpenAppend(const std::string& path, uint64_t limit) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open %s: %s", path, Errno());
  struct stat st {};
  // A file of exactly limit bytes is kept, and so is one whose size cannot be read.
  if (limit > 0 && ::fstat(fd, &st) == 0 && uint64_t(st.st_size) > limit) {
    if (::ftruncate(fd, 0) != 0) {
      std::string why = Errno();
      ::close(fd);
      return Errorf("truncate %s: %s", path, why);
    }
  }
  // Once fdopen succeeds the stream owns fd and fclose closes both; only on failure is fd closed
  // by hand.
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    std::string why = Errno();
    ::close(fd);
    return Errorf("open %s: %s", path, why);
  }
  return f;
}

Result<> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Errorf("rename %s %s: %s", from, to, Errno());
  return {};
}

Result<std::string> ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(Format("open %s: no such file or directory", path), kNotFound);
    return Errorf("open %s: %s", path, Errno());
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string why = Errno();
      ::close(fd);
      return Errorf("read %s: %s", path, why);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is no directory, so nothing can exist below it.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Errorf("stat %s: %s", path, Errno());
}

void LocalTime(std::time_t t, std::tm* out) { ::localtime_r(&t, out); }

std::string HostName() {
  char buf[256] = {};
  // The last byte is held back and stays zero, so buf is terminated even if the name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace orvane::files
