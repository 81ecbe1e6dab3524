// A file descriptor closed when its owner goes.
#pragma once
#include <unistd.h>

namespace morvet {

// Owns `fd` (a negative one is none) and closes it on every path out.
struct ScopedFd {
  int fd = -1;
  explicit ScopedFd(int f) : fd(f) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace morvet
