// The process's lock order: the bands the folders rank their locks in, and the per-thread check that each
// ranked lock is taken in that order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace morvet {

// The bands of the lock order, written down here once, first taken first. Each folder that ranks its locks
// has one band or more and writes the places of its locks inside them once, as one list of ranks
// (installer/cli_install.cpp, remote_im/lock_ranks.hpp, session_manager/lock_order.hpp):
//
//   CLI installs  →  remote IM (the bridge, then the inbound engine's tables)  →  session acts (connects,
//   live setting saves)  →  session tables
//
// An install holds its lock across its downloads, so it is taken with no other ranked lock held. The
// bridge's lock is held across a whole start or stop, waits included, and those reach the engine's tables
// and, through the commands a start hands on and the agents' recycle, the session manager; nothing that
// holds a session's lock reaches the remote IM folder. The session acts' locks are held across waits on an
// agent or the disk, and take the tables' locks inside; no table's lock is held across a wait.
enum class LockBand : uint8_t { None = 0, Installs, RemoteIm, SessionActs, SessionTables };

// A ranked lock's place in the order: its band, its place inside the band, and its name for the fault.
struct LockRank {
  LockBand band = LockBand::None;
  uint8_t place = 0;
  std::string_view name = "none";
};

// Whether `a` is taken before `b` (a band before a later one, inside a band by place).
constexpr bool ranks_below(LockRank a, LockRank b) { return a.band != b.band ? a.band < b.band : a.place < b.place; }

// Logs the nesting and aborts: a lock taken against the order is a deadlock waiting for the path that
// takes the two the other way round, found here on the path itself instead of in a hang.
[[noreturn]] void lock_order_fault(LockRank held, LockRank taken);

// Aborts, naming `what` and the lock, when this thread holds a ranked lock of `band` or of a band after
// it: `what` waits on the disk or on another thread, and such a lock held across it would hold every path
// through that lock as long.
void expect_no_lock_from(LockBand band, std::string_view what);

// The ranked locks this thread holds, in the order it took them. Each take ranks above every lock held,
// so the list stays sorted and its last is the highest; a lock let go out of order (a connect's hold let go
// across a wait while a lock taken after it is still held) leaves the rest as they were, so the highest
// is still the lock that is really held, not the one held when the let-go lock was taken.
class HeldLockRanks {
 public:
  // Deeper than any path's nesting: a take past it is a fault like a take against the order.
  static constexpr size_t kDepth = 16;

  // The highest ranked lock held (band None: none).
  LockRank highest() const { return count_ == 0 ? LockRank{} : held_[count_ - 1]; }
  // Refuses `rank` (aborting with both named) unless it ranks above every lock held, then holds it.
  void take(LockRank rank) {
    const LockRank top = highest();
    if (!ranks_below(top, rank) || count_ == kDepth) lock_order_fault(top, rank);
    held_[count_++] = rank;
  }
  // Lets go the last-taken hold of `rank`, wherever it stands in the list.
  void let_go(LockRank rank) {
    for (size_t i = count_; i-- > 0;) {
      if (held_[i].band != rank.band || held_[i].place != rank.place) continue;
      for (size_t j = i; j + 1 < count_; ++j) held_[j] = held_[j + 1];
      --count_;
      return;
    }
  }

 private:
  LockRank held_[kDepth];
  size_t count_ = 0;
};

inline HeldLockRanks& held_lock_ranks() {
  thread_local HeldLockRanks held;
  return held;
}

// The highest ranked lock this thread holds (band None: none).
inline LockRank highest_lock_rank_held() { return held_lock_ranks().highest(); }

// Held for as long as a ranked lock is: refuses a take that does not rank above every ranked lock the
// thread holds (checked before the lock is taken, so the fault is named rather than waited on), and lets
// the rank go with the lock.
class LockRankHeld {
 public:
  explicit LockRankHeld(LockRank rank) : rank_(rank) { held_lock_ranks().take(rank); }
  ~LockRankHeld() { held_lock_ranks().let_go(rank_); }
  LockRankHeld(const LockRankHeld&) = delete;
  LockRankHeld& operator=(const LockRankHeld&) = delete;

 private:
  LockRank rank_;
};

// A mutex with a place in the order, for a lock its holder lets go and takes again across its waits (a
// std::unique_lock of it handed down a connect), where a `with` cannot hold it. Each take is checked like
// a `with`'s, before the lock is waited for, and the rank goes from the thread's list when the lock is let
// go, whatever was taken after it. The caller takes it by a scoped type (std::unique_lock,
// std::lock_guard); nothing hands it out held.
class RankedMutex {
 public:
  explicit RankedMutex(LockRank rank) : rank_(rank) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock() {
    held_lock_ranks().take(rank_);
    mu_.lock();
  }
  void unlock() {
    held_lock_ranks().let_go(rank_);
    mu_.unlock();
  }
  LockRank rank() const { return rank_; }

 private:
  const LockRank rank_;
  std::mutex mu_;
};

}  // namespace morvet
