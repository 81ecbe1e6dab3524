// The benchmark process's own memory: a line of /proc/self/status and the reset of its peak.
#pragma once
#include <malloc.h>

#include <fstream>
#include <string>

namespace morvet_bench {

// The kB figure of a /proc/self/status line such as "VmRSS:" or "VmHWM:"; 0 when it is missing.
inline double status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  const size_t n = std::char_traits<char>::length(key);
  for (std::string l; std::getline(in, l);) {
    if (l.compare(0, n, key) == 0) return std::stod(l.substr(n));
  }
  return 0;
}

// Gives freed memory back first, so that what an earlier step left in the allocator is not counted as
// idle, then lets VmHWM restart from the current resident size.
inline void reset_peak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace morvet_bench
