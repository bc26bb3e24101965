// The question at the terminal, for a support program started without a display to show a
// window on. The answer is read from standard input with poll, so that the admission window's
// end is noticed while nobody types.
#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "hostmain/ask.h"

namespace orvane::hostmain {

Attended AskTerminal(const Context& ctx, const std::string& text) {
  std::printf("%s [Allow / view only / refuse] ", text.c_str());
  std::fflush(stdout);
  std::string line;
  while (!ctx.Done()) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int ready = poll(&p, 1, 100);
    if (ready < 0) return Attended::kRefuse;
    if (ready == 0) continue;
    char c = 0;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n <= 0) return Attended::kRefuse;  // input closed: nobody to say yes
    if (c == '\n') return ParseAnswer(line);
    if (line.size() < 64) line += c;
  }
  std::printf("\n");
  return Attended::kRefuse;
}

}  // namespace orvane::hostmain
