// The rest window of files other programs write, and how long a file still has to go unchanged.
#include "core/file_rest.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace morvet {

namespace {

std::atomic<int64_t> g_rest_ms{FileRestTiming{}.rest.count()};
std::atomic<int64_t> g_bound_ms{FileRestTiming{}.bound.count()};

int64_t ns_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

FileRestTiming file_rest_timing() {
  return {std::chrono::milliseconds(g_rest_ms.load()), std::chrono::milliseconds(g_bound_ms.load())};
}

void set_file_rest_timing_for_tests(FileRestTiming timing) {
  g_rest_ms.store(timing.rest.count());
  g_bound_ms.store(timing.bound.count());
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
