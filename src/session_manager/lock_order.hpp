// The session manager's locks' places in the lock order (core/lock_order.hpp), each of its two bands written
// here once, and the check its waits keep it by.
#pragma once
#include <mutex>
#include <string_view>

#include "core/lock_order.hpp"

namespace morvet {

// The session acts' band: the core's locks a caller takes (session_manager/session_core.hpp) and holds
// across waits on an agent or the disk, taking the tables' locks inside. The connect lock first: a change
// of a live setting saves under its own lock, taken alone or under a connect's. The count of a chat's acts
// (session_manager/chat_acts.hpp) last, taken under a connect's hold and let go before that hold is taken
// again, never across a wait but its own.
inline constexpr LockRank kConnectsRank{LockBand::SessionActs, 1, "connects"};
inline constexpr LockRank kLiveSettingSavesRank{LockBand::SessionActs, 2, "live setting saves"};
inline constexpr LockRank kChatActsRank{LockBand::SessionActs, 3, "chat acts"};

// The session tables' band (session_manager/tables.hpp holds the tiers), first taken first: a path that
// holds more than one takes them in this order, skipping any. A lock is taken only while every ranked lock
// the thread holds ranks below it.
inline constexpr LockRank kTierMovesRank{LockBand::SessionTables, 1, "tier moves"};
inline constexpr LockRank kEmitOrderRank{LockBand::SessionTables, 2, "emit order"};
inline constexpr LockRank kPrewarmRank{LockBand::SessionTables, 3, "pre-warm slot"};
inline constexpr LockRank kParkedRank{LockBand::SessionTables, 4, "parked table"};
inline constexpr LockRank kBackgroundRank{LockBand::SessionTables, 5, "background table"};
inline constexpr LockRank kLiveRank{LockBand::SessionTables, 6, "live slot"};
inline constexpr LockRank kKeptRowsRank{LockBand::SessionTables, 7, "kept rows"};

// A caller's hold of the connect lock (SessionCore::connect_lock), let go across each wait on an agent and
// taken again after it.
using ConnectHold = std::unique_lock<RankedMutex>;

// Aborts, naming `what` and the lock, when this thread holds a table lock: `what` waits on the disk or on
// another thread, and a table lock held across it would hold every path through that table as long.
inline void expect_no_table_lock(std::string_view what) { expect_no_lock_from(LockBand::SessionTables, what); }

}  // namespace morvet
