// The lock order's faults: a nesting against the order, and a ranked lock held across a wait.
#include "core/lock_order.hpp"

#include <cstdlib>

#include "core/logging.hpp"

namespace morvet {

namespace {
constexpr const char* kLockOrderTarget = "morvet_gui_lib::core::lock_order";
}  // namespace

void lock_order_fault(LockRank held, LockRank taken) {
  log::error(kLockOrderTarget, "lock taken against the lock order: {} while {} is held", taken.name, held.name);
  flush_log_file();
  std::abort();
}

void expect_no_lock_from(LockBand band, std::string_view what) {
  const LockRank held = highest_lock_rank_held();
  if (held.band == LockBand::None || held.band < band) return;
  log::error(kLockOrderTarget, "lock held across {}: {} is held", what, held.name);
  flush_log_file();
  std::abort();
}

}  // namespace morvet
