// One state behind its own ranked lock, lent only through `with`.
#pragma once
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "core/lock_order.hpp"

namespace morvet {

// `with` runs `fn` on the state under the lock, after the lock order's check on the thread, and hands back
// what `fn` returns. The lock is never handed out, so no caller takes it but through `with`; a reference
// `fn` hands back is the caller's to use only where nothing else runs (tests).
template <class State>
class LockedState {
 public:
  explicit LockedState(LockRank rank, State state = State{}) : rank_(rank), state_(std::move(state)) {}
  LockedState(const LockedState&) = delete;
  LockedState& operator=(const LockedState&) = delete;

  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    LockRankHeld ranked(rank_);
    std::lock_guard<std::mutex> g(mu_);
    return std::forward<Fn>(fn)(state_);
  }

  // `fn` on the state under the lock once it is free within `wait`; false, with `fn` not run, when another
  // thread held it all that while: for a caller that must never wait long for this lock. The wait wakes as the
  // lock is let go. Its deadline is on the system clock, as a timed lock the thread checker's build can follow
  // needs: a clock set back lengthens it, at most to the holder's let-go, as an untimed wait.
  template <class Fn>
  bool try_with_for(std::chrono::microseconds wait, Fn&& fn) {
    LockRankHeld ranked(rank_);
    std::unique_lock<std::mutex> g(mu_, std::try_to_lock);
    if (!g.owns_lock()) {
      timespec until{};
      ::clock_gettime(CLOCK_REALTIME, &until);
      const long long nanos = until.tv_nsec + std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      until.tv_sec += static_cast<time_t>(nanos / 1000000000);
      until.tv_nsec = static_cast<long>(nanos % 1000000000);
      if (::pthread_mutex_timedlock(mu_.native_handle(), &until) != 0) return false;
      g = std::unique_lock<std::mutex>(mu_, std::adopt_lock);
    }
    std::forward<Fn>(fn)(state_);
    return true;
  }

  // Whether no thread holds the lock right now: a look, for a test of what runs outside it.
  bool lock_free() {
    if (!mu_.try_lock()) return false;
    mu_.unlock();
    return true;
  }

 private:
  const LockRank rank_;
  std::mutex mu_;
  State state_;
};

}  // namespace morvet
