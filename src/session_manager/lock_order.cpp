// The session tables' lock order: the ranks' names, the fault of a nesting against the order and of a lock
// held across a wait.
#include "session_manager/lock_order.hpp"

#include <cstdlib>

#include "core/logging.hpp"

namespace morvet {

std::string_view table_rank_name(TableRank rank) {
  switch (rank) {
    case TableRank::None: return "none";
    case TableRank::TierMoves: return "tier moves";
    case TableRank::EmitOrder: return "emit order";
    case TableRank::Prewarm: return "pre-warm slot";
    case TableRank::Parked: return "parked table";
    case TableRank::Background: return "background table";
    case TableRank::Live: return "live slot";
    case TableRank::Kept: return "kept rows";
  }
  return "unknown";
}

void table_lock_order_fault(TableRank held, TableRank taken) {
  log::error("morvet_gui_lib::session_manager::tables",
             "session table lock taken against the lock order: {} while {} is held", table_rank_name(taken),
             table_rank_name(held));
  flush_log_file();
  std::abort();
}

void expect_no_table_lock(std::string_view what) {
  const TableRank held = highest_table_rank_held();
  if (held == TableRank::None) return;
  log::error("morvet_gui_lib::session_manager::tables", "session table lock held across {}: {} is held", what,
             table_rank_name(held));
  flush_log_file();
  std::abort();
}

}  // namespace morvet
