#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/process.h"

namespace orvane::process {

Result<> StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("start: no program");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) return Errorf("start %s: %s", argv[0], std::strerror(errno));
  if (child == 0) {
    // The middle process exits at once; the program is re-parented and reaped by init.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Errorf("start %s: fork failed", argv[0]);
  return {};
}

void LimitAllocatorArenas() {
  // Two: the main heap and one that the busy threads share. MALLOC_ARENA_MAX set in the
  // environment still wins, for measuring.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
}

void ReturnFreeMemory() { malloc_trim(0); }

}  // namespace orvane::process
