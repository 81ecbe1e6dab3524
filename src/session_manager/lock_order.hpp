// The session tables' lock order as ranks, and the per-thread check that each `with` keeps it.
#pragma once
#include <cstdint>
#include <string_view>

namespace morvet {

// A table lock's place in the lock order (session_manager/tables.hpp writes it down): a lock is taken
// only while every table lock the thread holds ranks below it.
enum class TableRank : uint8_t { None = 0, TierMoves, EmitOrder, Prewarm, Parked, Background, Live, Kept };

std::string_view table_rank_name(TableRank rank);

// Logs the nesting and aborts: a lock taken against the order is a deadlock waiting for the path that
// takes the two the other way round, found here on the path itself instead of in a hang.
[[noreturn]] void table_lock_order_fault(TableRank held, TableRank taken);

// Aborts, naming `what` and the lock, when this thread holds a table lock: `what` waits on the disk or on
// another thread, and a table lock held across it would hold every path through that table as long.
void expect_no_table_lock(std::string_view what);

// The highest ranked table lock this thread holds.
inline TableRank& highest_table_rank_held() {
  thread_local TableRank held = TableRank::None;
  return held;
}

// Held for as long as a `with` holds its lock: refuses a take that does not rank above every table lock
// the thread holds (checked before the lock is taken, so the fault is named rather than waited on), and
// gives the thread back its earlier highest when the lock goes.
class TableRankHeld {
 public:
  explicit TableRankHeld(TableRank rank) : before_(highest_table_rank_held()) {
    if (rank <= before_) table_lock_order_fault(before_, rank);
    highest_table_rank_held() = rank;
  }
  ~TableRankHeld() { highest_table_rank_held() = before_; }
  TableRankHeld(const TableRankHeld&) = delete;
  TableRankHeld& operator=(const TableRankHeld&) = delete;

 private:
  TableRank before_;
};

}  // namespace morvet
