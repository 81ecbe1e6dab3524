// The session tables' locks' places in the lock order, in their band (core/lock_order.hpp), and the check
// each `with` keeps it by.
#pragma once
#include <cstdint>
#include <string_view>

#include "core/lock_order.hpp"

namespace morvet {

// A table lock's place in the session tables' band (session_manager/tables.hpp writes it down): a lock is
// taken only while every ranked lock the thread holds ranks below it.
enum class TableRank : uint8_t { None = 0, TierMoves, EmitOrder, Prewarm, Parked, Background, Live, Kept };

std::string_view table_rank_name(TableRank rank);

// The table lock's rank in the process's lock order.
inline LockRank table_lock_rank(TableRank rank) {
  return {rank == TableRank::None ? LockBand::None : LockBand::SessionTables, static_cast<uint8_t>(rank),
          table_rank_name(rank)};
}

// Aborts, naming `what` and the lock, when this thread holds a table lock: `what` waits on the disk or on
// another thread, and a table lock held across it would hold every path through that table as long.
inline void expect_no_table_lock(std::string_view what) { expect_no_lock_from(LockBand::SessionTables, what); }

// The highest ranked table lock this thread holds.
inline TableRank highest_table_rank_held() {
  const LockRank held = highest_lock_rank_held();
  return held.band == LockBand::SessionTables ? static_cast<TableRank>(held.place) : TableRank::None;
}

// Held for as long as a `with` holds its lock: the lock order's check of the table lock's rank.
class TableRankHeld {
 public:
  explicit TableRankHeld(TableRank rank) : held_(table_lock_rank(rank)) {}

 private:
  LockRankHeld held_;
};

}  // namespace morvet
