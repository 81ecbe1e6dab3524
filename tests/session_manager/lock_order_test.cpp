// The session tables' lock order, checked by each tier's `with` on its thread.
#include <gtest/gtest.h>

#include "session_manager/chat_acts.hpp"
#include "session_manager/tables.hpp"

namespace morvet {
namespace {

// The tiers of the order, alone: the check is the tiers' own, whatever manager holds them.
struct OrderTiers {
  TierMoves tier_moves;
  EmitOrder emit_order;
  PrewarmTier prewarm;
  ParkedTier parked;
  BackgroundTier background;
  LiveTier live;
};

TEST(TableLockOrder, NestingInOrderRunsAndLeavesTheThreadFree) {
  OrderTiers t;
  bool reached = false;
  t.emit_order.with([&] {
    t.prewarm.with([&](auto&) {
      t.parked.with([&](auto&) { t.background.with([&](auto&) { t.live.with([&](auto&) { reached = true; }); }); });
    });
  });
  EXPECT_TRUE(reached);
  EXPECT_EQ(highest_lock_rank_held().band, LockBand::None);
  // A path may skip tiers, and once a lock is let go the thread may take one ranked below it.
  t.live.with([](auto&) {});
  t.background.with([&](auto&) { t.live.with([](auto&) {}); });
  EXPECT_EQ(highest_lock_rank_held().band, LockBand::None);
}

// The tier moves come first, and a move that calls another on the same thread runs inside the one it holds.
TEST(TableLockOrder, TierMovesComeFirstAndNestOnTheirThread) {
  OrderTiers t;
  bool reached = false;
  t.tier_moves.with([&](TierMovesState&) {
    t.parked.with(
        [&](auto&) { t.tier_moves.with([&](TierMovesState&) { t.live.with([&](auto&) { reached = true; }); }); });
  });
  EXPECT_TRUE(reached);
  EXPECT_EQ(highest_lock_rank_held().band, LockBand::None);
}

TEST(TableLockOrderDeathTest, NestingAgainstTheOrderAbortsNamingBothLocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OrderTiers t;
  EXPECT_DEATH(t.live.with([&](auto&) { t.background.with([](auto&) {}); }),
               "against the lock order: background table while live slot is held");
  EXPECT_DEATH(t.parked.with([&](auto&) { t.emit_order.with([] {}); }),
               "against the lock order: emit order while parked table is held");
  // A move begun under a table's lock would wait on a path that holds the moves and waits for that table.
  EXPECT_DEATH(t.live.with([&](auto&) { t.tier_moves.with([](TierMovesState&) {}); }),
               "against the lock order: tier moves while live slot is held");
  // The same tier again on the thread would wait on itself.
  EXPECT_DEATH(t.prewarm.with([&](auto&) { t.prewarm.with([](auto&) {}); }),
               "against the lock order: pre-warm slot while pre-warm slot is held");
}

// A chat's connect turn is taken under the connect lock's hold, which it leaves held as it found it.
TEST(ChatActsLockOrder, AConnectTurnUnderTheConnectHoldLeavesTheHoldAsItWas) {
  RankedMutex connects(kConnectsRank);
  ChatActs acts;
  {
    ConnectHold hold(connects);
    const ChatActs::ConnectTurn turn = acts.take_connect_turn("chat-1", hold);
    EXPECT_TRUE(hold.owns_lock());
    EXPECT_EQ(highest_lock_rank_held().name, "connects");
  }
  EXPECT_EQ(highest_lock_rank_held().band, LockBand::None);
}

// The acts' count comes before every table: a connect turn taken under a table's lock would wait, with
// that lock held, on a connect that takes the table.
TEST(ChatActsLockOrderDeathTest, AConnectTurnTakenUnderATableLockAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OrderTiers t;
  ChatActs acts;
  RankedMutex connects(kConnectsRank);
  EXPECT_DEATH(t.parked.with([&](auto&) {
    ConnectHold none(connects, std::defer_lock);
    (void)acts.take_connect_turn("chat-1", none);
  }),
               "against the lock order: chat acts while parked table is held");
}

}  // namespace
}  // namespace morvet
