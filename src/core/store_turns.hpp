// The turns this process's writers of one store take before the store's file lock, in the order they came.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace morvet {

// The file lock is only polled, so under a flood of writers in this process one of them could lose every
// poll until its deadline although each other writer holds the lock only for a write. Writers of a store
// in this process therefore line up first, one at a time in arrival order, and only the first of the line
// polls the file lock (against other processes).
//
// A line that moves is no deadlock, however slow the disk makes each write: a waiter gives up only once it
// has waited its own time since its arrival and the line has not moved for that long either (no writer of
// this process took or released the store in that time). One who gives up moves nothing: those behind it
// keep their own times and get none of its.
class StoreTurn {
 public:
  using Clock = std::chrono::steady_clock;

  StoreTurn() = default;
  StoreTurn(StoreTurn&& other) noexcept;
  StoreTurn& operator=(StoreTurn&& other) noexcept;
  StoreTurn(const StoreTurn&) = delete;
  StoreTurn& operator=(const StoreTurn&) = delete;
  ~StoreTurn() { end(); }

  // Waits for the turn at the store named `key` of a writer that came at `arrival`; none once both its
  // `patience` since then and as long since the line last moved are spent.
  static std::optional<StoreTurn> wait(std::string key, Clock::time_point arrival, Clock::duration patience);
  // When the line last moved as this turn began: the holder of the turn waits on the store's file lock
  // until its patience is spent counted from here or from its arrival, whichever is later.
  Clock::time_point line_moved_at() const { return moved_at_; }
  // The holder took the store: the line moves, and moves again when the turn ends.
  void took_store();
  // Hands the turn to the next in line (nothing when none is held).
  void end();

 private:
  StoreTurn(std::string key, uint64_t ticket, Clock::time_point moved_at)
      : key_(std::move(key)), ticket_(ticket), moved_at_(moved_at), held_(true) {}

  std::string key_;
  uint64_t ticket_ = 0;
  Clock::time_point moved_at_{};
  bool held_ = false;
  bool took_ = false;  // whether the holder took the store, so that its end moves the line
};

}  // namespace morvet
