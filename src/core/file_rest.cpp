// The rest window of files other programs write, and how long a file still has to go unchanged.
#include "core/file_rest.hpp"

#include <algorithm>
#include <cstdint>

namespace morvet {

// The window a test program set (core/file_rest_seam.cpp, built into the tests alone): weak, so the app,
// which links no seam, always has the fixed window.
[[gnu::weak]] FileRestTiming file_rest_timing_of_tests();

namespace {

int64_t ns_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

FileRestTiming file_rest_timing() {
  return file_rest_timing_of_tests != nullptr ? file_rest_timing_of_tests() : FileRestTiming{};
}

std::chrono::nanoseconds time_until_rest(const timespec& mtime, const timespec& ctime, std::chrono::milliseconds rest) {
  // The file system stamps its times from the wall clock, so the wall clock is what they are measured on.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t rest_ns = std::chrono::nanoseconds(rest).count();
  int64_t left = 0;
  for (const timespec& t : {mtime, ctime}) {
    const int64_t until = ns_of(t) + rest_ns - ns_of(now);
    if (until > 0 && until <= 2 * rest_ns) left = std::max(left, until);
  }
  return std::chrono::nanoseconds(left);
}

}  // namespace morvet
