// The process's lock order across the bands: a later band's lock under an earlier one's, never the other way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/locked_state.hpp"

namespace morvet {
namespace {

constexpr LockRank kFirst{LockBand::RemoteIm, 1, "first band's lock"};
constexpr LockRank kSecond{LockBand::SessionTables, 1, "second band's lock"};

TEST(LockOrder, ALaterBandUnderAnEarlierRunsAndLeavesTheThreadFree) {
  LockedState<int> first(kFirst), second(kSecond);
  int reached = 0;
  first.with([&](int& a) { second.with([&](int& b) { reached = ++a + ++b; }); });
  EXPECT_EQ(reached, 2);
  EXPECT_EQ(highest_lock_rank_held().band, LockBand::None);
  // A wait that must hold no lock of the second band may run under the first band's.
  first.with([](int&) { expect_no_lock_from(LockBand::SessionTables, "a wait"); });
}

// A look within a bound: not made while another thread holds the lock all that while, made as soon as the holder
// lets go inside it, and made at once on a free lock; the thread holds nothing of it after.
TEST(LockOrder, ALookWithinABoundIsMadeOnceTheLockIsLetGoAndNeverWhileItIsHeld) {
  using namespace std::chrono_literals;
  LockedState<int> state(kSecond, 0);
  const auto look = [&](std::chrono::microseconds wait) { return state.try_with_for(wait, [](int& v) { ++v; }); };
  EXPECT_TRUE(look(5ms));
  std::atomic<bool> holding{false}, let_go{false};
  std::thread holder([&] {
    state.with([&](int&) {
      holding = true;
      while (!let_go) std::this_thread::sleep_for(1ms);
    });
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(look(5ms));
  EXPECT_EQ(highest_lock_rank_held().band, LockBand::None);
  std::thread letter([&] {
    std::this_thread::sleep_for(20ms);
    let_go = true;
  });
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(look(std::chrono::seconds(60)));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30)) << "the look outwaited the let-go";
  letter.join();
  holder.join();
  EXPECT_EQ(state.with([](int& v) { return v; }), 2);
  EXPECT_EQ(highest_lock_rank_held().band, LockBand::None);
}

TEST(LockOrderDeathTest, AnEarlierBandUnderALaterAbortsNamingBothLocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LockedState<int> first(kFirst), second(kSecond);
  EXPECT_DEATH(second.with([&](int&) { first.with([](int&) {}); }),
               "against the lock order: first band's lock while second band's lock is held");
  EXPECT_DEATH(second.with([](int&) { expect_no_lock_from(LockBand::SessionTables, "a wait"); }),
               "lock held across a wait: second band's lock is held");
}

// A ranked mutex its holder lets go across a wait: while it is let go the thread holds nothing of it, and
// each take is checked as a `with`'s is.
TEST(LockOrder, ARankedMutexLetGoAndTakenAgainKeepsTheOrder) {
  RankedMutex held_across(kFirst);
  LockedState<int> inside(kSecond);
  {
    std::unique_lock hold(held_across);
    EXPECT_EQ(highest_lock_rank_held().name, "first band's lock");
    inside.with([](int&) { EXPECT_EQ(highest_lock_rank_held().name, "second band's lock"); });
    hold.unlock();
    EXPECT_EQ(highest_lock_rank_held().band, LockBand::None);
    // Let go, the wait may take what ranks below it.
    RankedMutex earlier(LockRank{LockBand::Installs, 1, "earlier"});
    { std::lock_guard g(earlier); }
    hold.lock();
    EXPECT_EQ(highest_lock_rank_held().name, "first band's lock");
  }
  EXPECT_EQ(highest_lock_rank_held().band, LockBand::None);
}

// A hold let go before a lock taken after it (a connect's hold let go across a wait while a table's lock
// is still held): the thread still holds the later lock, so taking the earlier one again is against the
// order, and the highest held is the later one.
TEST(LockOrderDeathTest, ALockLetGoOutOfOrderLeavesTheLaterOneHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RankedMutex first(kFirst), second(kSecond);
  EXPECT_DEATH(
      {
        std::unique_lock a(first);
        std::unique_lock b(second);
        a.unlock();
        if (highest_lock_rank_held().name != "second band's lock") std::abort();
        a.lock();
      },
      "against the lock order: first band's lock while second band's lock is held");
  // Let go in that order and then the later one too, the thread holds nothing and takes either again.
  {
    std::unique_lock a(first);
    std::unique_lock b(second);
    a.unlock();
    EXPECT_EQ(highest_lock_rank_held().name, "second band's lock");
    b.unlock();
    EXPECT_EQ(highest_lock_rank_held().band, LockBand::None);
    a.lock();
    EXPECT_EQ(highest_lock_rank_held().name, "first band's lock");
  }
  EXPECT_EQ(highest_lock_rank_held().band, LockBand::None);
}

TEST(LockOrderDeathTest, ARankedMutexTakenAgainstTheOrderAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RankedMutex first(kFirst);
  LockedState<int> second(kSecond);
  EXPECT_DEATH(second.with([&](int&) { std::lock_guard g(first); }),
               "against the lock order: first band's lock while second band's lock is held");
  // Taken again on the thread that holds it, it would wait on itself.
  EXPECT_DEATH(
      {
        std::lock_guard a(first);
        std::lock_guard b(first);
      },
      "against the lock order: first band's lock while first band's lock is held");
}

}  // namespace
}  // namespace morvet
