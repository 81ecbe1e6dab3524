// A library the tests preload into the built workbench to stand for a slow disk: every fsync or fdatasync of
// a file or folder under SLOW_FSYNC_UNDER (a path prefix) sleeps SLOW_FSYNC_MS before it is done.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pause.hpp"

namespace {

bool slowed(int fd) {
  const char* under = getenv("SLOW_FSYNC_UNDER");
  if (under == nullptr || *under == '\0') return false;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return strncmp(target, under, strlen(under)) == 0;
}

void pause_for_sync(int fd) {
  if (!slowed(fd)) return;
  preload::pause_for("SLOW_FSYNC_MS");
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto real = preload::next_symbol<int (*)(int)>("fsync");
  pause_for_sync(fd);
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static auto real = preload::next_symbol<int (*)(int)>("fdatasync");
  pause_for_sync(fd);
  return real(fd);
}
