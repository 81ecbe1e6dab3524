// One state behind its own ranked lock, lent only through `with`.
#pragma once
#include <chrono>
#include <mutex>
#include <thread>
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
  // thread held it all that while: for a caller that must never wait long for this lock. Tried again every
  // 100 us rather than waited for with a timed lock, which the thread checker's build cannot follow.
  template <class Fn>
  bool try_with_for(std::chrono::microseconds wait, Fn&& fn) {
    LockRankHeld ranked(rank_);
    const auto until = std::chrono::steady_clock::now() + wait;
    std::unique_lock<std::mutex> g(mu_, std::try_to_lock);
    while (!g.owns_lock()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      g.try_lock();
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
