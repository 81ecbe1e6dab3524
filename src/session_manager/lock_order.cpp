// The session tables' lock order: the ranks' names and the fault of a nesting against the order.
#include "session_manager/lock_order.hpp"

#include <cstdlib>

#include "core/logging.hpp"

namespace morvet {

std::string_view table_rank_name(TableRank rank) {
  switch (rank) {
    case TableRank::None: return "none";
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

}  // namespace morvet
