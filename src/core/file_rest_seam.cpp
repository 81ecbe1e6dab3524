// The test seam into the rest window: the window core/file_rest.cpp reads, set by the tests, defined here alone.
#include "core/file_rest_seam.hpp"

#include <atomic>
#include <cstdint>

namespace morvet {

// Declared weak by core/file_rest.cpp, which reads it only where it is defined: here, in a test program.
FileRestTiming file_rest_timing_of_tests();

namespace {

std::atomic<int64_t> g_rest_ms{FileRestTiming{}.rest.count()};
std::atomic<int64_t> g_bound_ms{FileRestTiming{}.bound.count()};

}  // namespace

FileRestTiming file_rest_timing_of_tests() {
  return {std::chrono::milliseconds(g_rest_ms.load()), std::chrono::milliseconds(g_bound_ms.load())};
}

void set_file_rest_timing_for_tests(FileRestTiming timing) {
  g_rest_ms.store(timing.rest.count());
  g_bound_ms.store(timing.bound.count());
}

}  // namespace morvet
