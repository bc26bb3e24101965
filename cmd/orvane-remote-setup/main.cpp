// orvane-remote-setup: the installer.
#include <cstdio>

// Prints that the installer is unavailable and exits with status 1.
int main() {
  std::fputs("orvane-remote-setup: the installer is not available in this build yet\n", stderr);
  return 1;
}
