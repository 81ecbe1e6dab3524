// Raising and reading the soft limit of open files.
#include "core/open_file_limit.hpp"

#include <sys/resource.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace morvet {

namespace {

// Above this a soft limit counts as none: a server sizing its share of it takes this.
constexpr rlim_t kNoLimitTaken = 1u << 20;

// The soft limit the process was started with, noted by the first raise; read by children before their
// exec, so a plain value behind a flag set once.
rlim_t g_start_soft = 0;
std::atomic<bool> g_start_noted{false};

size_t taken(rlim_t soft) {
  return static_cast<size_t>(soft == RLIM_INFINITY || soft > kNoLimitTaken ? kNoLimitTaken : soft);
}

}  // namespace

size_t raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (!g_start_noted.load(std::memory_order_acquire)) {
    g_start_soft = lim.rlim_cur;
    g_start_noted.store(true, std::memory_order_release);
  }
  rlim_t want = lim.rlim_max;
#ifdef OPEN_MAX
  if (want == RLIM_INFINITY || want > OPEN_MAX) want = OPEN_MAX;
#endif
  // Never past what is taken as no limit: a hard limit of a billion (a container's "infinity") would only
  // hand every child a soft limit it may loop over or size tables by.
  if (want == RLIM_INFINITY || want > kNoLimitTaken) want = kNoLimitTaken;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    rlimit raised = lim;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return taken(want);
  }
  return taken(lim.rlim_cur);
}

void restore_start_open_file_limit() noexcept {
  if (!g_start_noted.load(std::memory_order_acquire)) return;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == g_start_soft) return;
  lim.rlim_cur = lim.rlim_max != RLIM_INFINITY && g_start_soft > lim.rlim_max ? lim.rlim_max : g_start_soft;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

size_t open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  return taken(lim.rlim_cur);
}

}  // namespace morvet
