// A file descriptor closed when its owner goes.
#pragma once
#include <unistd.h>

#include <utility>

namespace morvet {

// Owns `fd` (a negative one is none) and closes it on every path out.
struct ScopedFd {
  int fd = -1;
  explicit ScopedFd(int f) : fd(f) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ScopedFd(ScopedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ScopedFd& operator=(ScopedFd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace morvet
