// The drills' main: the process first moves into a private mount namespace, so that the drills
// that make a folder read-only can bind-mount it over itself without anyone else seeing it (as
// root, file modes do not stop writes; a read-only mount does). Done before anything starts a
// thread, because a process shares its mount table with its threads.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "a private mount namespace is needed (run as root): %s\n",
                 std::strerror(errno));
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
