// A library the tests preload into the built workbench to hold a write into a chat's journal where a kill
// can find it: the HELD_WRITE_NTH-th write into a file named "messages.json" itself (not a temporary beside
// it) writes half its bytes, creates HELD_WRITE_FLAG and sleeps until the process is killed.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

#include "pause.hpp"

namespace {

std::atomic<long> g_writes{0};

bool into_journal(int fd) {
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  const char* last = strrchr(target, '/');
  return strcmp(last != nullptr ? last + 1 : target, "messages.json") == 0;
}

// Whether this write into `fd` is the one held.
bool held(int fd) {
  const char* nth = getenv("HELD_WRITE_NTH");
  if (nth == nullptr || !into_journal(fd)) return false;
  return ++g_writes == strtol(nth, nullptr, 10);
}

[[noreturn]] void hold() {
  if (const char* flag = getenv("HELD_WRITE_FLAG")) {
    const int f = open(flag, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (f >= 0) close(f);
  }
  for (;;) pause();
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  static auto real = preload::next_symbol<ssize_t (*)(int, const void*, size_t)>("write");
  if (!held(fd)) return real(fd, buf, n);
  (void)real(fd, buf, n / 2);
  hold();
}

extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
  static auto real = preload::next_symbol<ssize_t (*)(int, const struct iovec*, int)>("writev");
  if (!held(fd) || count < 1) return real(fd, iov, count);
  struct iovec half = {iov[0].iov_base, iov[0].iov_len / 2};
  (void)real(fd, &half, 1);
  hold();
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  static auto real = preload::next_symbol<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (!held(fd)) return real(fd, buf, n, at);
  (void)real(fd, buf, n / 2, at);
  hold();
}

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
  static auto real = preload::next_symbol<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  if (!held(fd)) return real(fd, buf, n, at);
  (void)real(fd, buf, n / 2, at);
  hold();
}

extern "C" ssize_t copy_file_range(int in, off_t* in_at, int out, off_t* out_at, size_t n, unsigned flags) {
  static auto real = preload::next_symbol<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range");
  if (!held(out)) return real(in, in_at, out, out_at, n, flags);
  (void)real(in, in_at, out, out_at, n / 2, flags);
  hold();
}
