// A library the tests preload into the built workbench to stand for a slow disk: a rename onto a file
// named as one of SLOW_RENAME_NAME's comma-separated names (its last path component) sleeps
// SLOW_RENAME_MS before it is done; with SLOW_RENAME_ARM set, only while a file at that path exists (the
// disk turns slow when the test says so), and, when that file holds paths (a line each), only for a rename
// into a folder below one of them (those chats' folders turn slow).
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pause.hpp"

namespace {

// Whether the disk is slow now (no arm file is named, or the one named exists); `under` gets the folders the
// arm file holds, a line each, "" when it holds none.
bool armed_under(char* under, size_t size) {
  under[0] = '\0';
  const char* arm = getenv("SLOW_RENAME_ARM");
  if (arm == nullptr) return true;
  const int fd = open(arm, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, under, size - 1);
  close(fd);
  under[n > 0 ? n : 0] = '\0';
  for (char* end = under + strlen(under); end > under && (end[-1] == '\n' || end[-1] == ' ');) *--end = '\0';
  return true;
}

// Whether `whole` lies below one of the folders `under` names, a line each.
bool below_one_of(const char* whole, const char* under) {
  for (const char* at = under; *at != '\0';) {
    const char* end = strchr(at, '\n');
    const size_t len = end != nullptr ? static_cast<size_t>(end - at) : strlen(at);
    if (len > 0 && strncmp(whole, at, len) == 0 && whole[len] == '/') return true;
    if (end == nullptr) return false;
    at = end + 1;
  }
  return false;
}

// The target's whole path: a name relative to a folder's descriptor is put after that folder's path.
void whole_target(int dir, const char* target, char* out, size_t size) {
  if (target[0] == '/' || dir == AT_FDCWD) {
    snprintf(out, size, "%s", target);
    return;
  }
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  char folder[PATH_MAX];
  const ssize_t n = readlink(link, folder, sizeof folder - 1);
  folder[n > 0 ? n : 0] = '\0';
  snprintf(out, size, "%s/%s", folder, target);
}

bool slowed(int dir, const char* target) {
  const char* names = getenv("SLOW_RENAME_NAME");
  if (names == nullptr || target == nullptr) return false;
  char under[8 * PATH_MAX];
  if (!armed_under(under, sizeof under)) return false;
  if (under[0] != '\0') {
    char whole[2 * PATH_MAX];
    whole_target(dir, target, whole, sizeof whole);
    if (!below_one_of(whole, under)) return false;
  }
  const char* last = strrchr(target, '/');
  const char* base = last != nullptr ? last + 1 : target;
  const size_t len = strlen(base);
  for (const char* at = names;;) {
    const char* end = strchr(at, ',');
    const size_t n = end != nullptr ? static_cast<size_t>(end - at) : strlen(at);
    if (n == len && strncmp(at, base, n) == 0) return true;
    if (end == nullptr) return false;
    at = end + 1;
  }
}

void pause_for_rename(int dir, const char* target) {
  if (!slowed(dir, target)) return;
  preload::pause_for("SLOW_RENAME_MS");
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  static auto real = preload::next_symbol<int (*)(const char*, const char*)>("rename");
  pause_for_rename(AT_FDCWD, to);
  return real(from, to);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto real = preload::next_symbol<int (*)(int, const char*, int, const char*)>("renameat");
  pause_for_rename(to_dir, to);
  return real(from_dir, from, to_dir, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static auto real = preload::next_symbol<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  pause_for_rename(to_dir, to);
  return real(from_dir, from, to_dir, to, flags);
}
