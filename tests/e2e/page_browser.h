// Headless Chromium with one page for a C++ end-to-end test (page_driver.mjs with viewer.js).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace orvane::testing {

inline std::string ProgramPath(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

inline const std::string kPageDriver = ORVANE_SOURCE_DIR "/tests/e2e/page_driver.mjs";

// Headless Chromium with one page, driven through page_driver.mjs: each Eval sends one
// expression down a fifo and waits for its answer line.
class PageBrowser {
 public:
  // wrap turns the driver's command into the one that runs it (in a network namespace, say).
  using Wrap = std::function<std::vector<std::string>(std::vector<std::string>)>;
  explicit PageBrowser(const TempDir& dir, const Wrap& wrap = {})
      : fifo_(dir / Format("page-%d", ++count_)) {
    ::mkfifo(fifo_.c_str(), 0600);
    // Read and write: opening never blocks, and the driver's death never raises SIGPIPE here.
    fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    std::vector<std::string> argv = {ProgramPath("node"), kPageDriver, fifo_};
    child_ = std::make_unique<Child>(wrap ? wrap(std::move(argv)) : std::move(argv));
  }
  // The closed fifo ends the driver, which closes the browser; only one that hangs is killed.
  ~PageBrowser() {
    if (fd_ >= 0) ::close(fd_);
    child_->Wait(std::chrono::seconds(20));
  }

  bool Start() { return child_->WaitForOutput("@@READY", std::chrono::seconds(60)); }
  std::string Output() { return child_->Output(); }
  Child& child() { return *child_; }

  // Evaluates js in the page; false with error() set when it threw or no answer came.
  bool Eval(const std::string& js, Json* out = nullptr,
            std::chrono::seconds limit = std::chrono::seconds(60)) {
    return Command({{"js", js}}, out, limit);
  }
  bool Goto(const std::string& url) {
    return Command({{"goto", url}}, nullptr, std::chrono::seconds(60));
  }
  bool Vanish() { return Command({{"vanish", true}}, nullptr, std::chrono::seconds(30)); }
  const std::string& error() const { return error_; }

  // One driver command ({"js": ...}, {"goto": ...}); its answer, or the error.
  Result<Json> Run(Json cmd, std::chrono::seconds limit = std::chrono::seconds(60)) {
    Json out;
    if (!Command(std::move(cmd), &out, limit)) return Fail(error_);
    return out;
  }
  // The value of js in the page, or the error.
  Result<Json> Value(const std::string& js, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return Run({{"js", js}}, limit);
  }

 private:
  bool Command(Json cmd, Json* out, std::chrono::seconds limit) {
    int id = ++next_;
    cmd["id"] = id;
    std::string line = cmd.dump() + "\n";
    if (::write(fd_, line.data(), line.size()) != ssize_t(line.size())) {
      error_ = "cannot write to the page driver";
      return false;
    }
    std::string ok = Format("@@R%d ", id), bad = Format("@@E%d ", id);
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::string text = Output();
      for (const std::string& mark : {ok, bad}) {
        size_t at = text.find(mark);
        if (at == std::string::npos) continue;
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        std::string rest = text.substr(at + mark.size(), end - at - mark.size());
        if (mark == bad) {
          error_ = "page: " + rest + "\n" + text;
          return false;
        }
        auto parsed = json::Parse(rest);
        if (!parsed) {
          error_ = "bad answer: " + rest;
          return false;
        }
        if (out) *out = *parsed;
        return true;
      }
      if (child_->Wait(std::chrono::milliseconds(0)) >= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    error_ = "no answer to " + cmd.dump() + "\n" + Output();
    return false;
  }

  static inline int count_ = 0;
  std::string fifo_;
  int fd_ = -1;
  std::unique_ptr<Child> child_;
  int next_ = 0;
  std::string error_;
};

}  // namespace orvane::testing
