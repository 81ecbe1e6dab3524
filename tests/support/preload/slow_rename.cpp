// A library the tests preload into the built workbench to stand for a slow disk: a rename onto a file
// named SLOW_RENAME_NAME (its last path component) sleeps SLOW_RENAME_MS before it is done.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pause.hpp"

namespace {

bool slowed(const char* target) {
  const char* name = getenv("SLOW_RENAME_NAME");
  if (name == nullptr || target == nullptr) return false;
  const char* last = strrchr(target, '/');
  return strcmp(last != nullptr ? last + 1 : target, name) == 0;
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
