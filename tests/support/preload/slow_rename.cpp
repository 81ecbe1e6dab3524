// A library the tests preload into the built workbench to stand for a slow disk: a rename onto a file
// named as one of SLOW_RENAME_NAME's comma-separated names (its last path component) sleeps
// SLOW_RENAME_MS before it is done; with SLOW_RENAME_ARM set, only while a file at that path exists (the
// disk turns slow when the test says so).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pause.hpp"

namespace {

bool slowed(const char* target) {
  const char* names = getenv("SLOW_RENAME_NAME");
  if (names == nullptr || target == nullptr) return false;
  const char* arm = getenv("SLOW_RENAME_ARM");
  if (arm != nullptr && access(arm, F_OK) != 0) return false;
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

void pause_for_rename(const char* target) {
  if (!slowed(target)) return;
  preload::pause_for("SLOW_RENAME_MS");
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  static auto real = preload::next_symbol<int (*)(const char*, const char*)>("rename");
  pause_for_rename(to);
  return real(from, to);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto real = preload::next_symbol<int (*)(int, const char*, int, const char*)>("renameat");
  pause_for_rename(to);
  return real(from_dir, from, to_dir, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static auto real = preload::next_symbol<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  pause_for_rename(to);
  return real(from_dir, from, to_dir, to, flags);
}
