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
// polls the file lock (against other processes). A waiter gives up only when the line has not moved for
// `patience` (the one ahead holds the store that long), as it would have given up on the lock.
class StoreTurn {
 public:
  StoreTurn() = default;
  StoreTurn(StoreTurn&& other) noexcept;
  StoreTurn& operator=(StoreTurn&& other) noexcept;
  StoreTurn(const StoreTurn&) = delete;
  StoreTurn& operator=(const StoreTurn&) = delete;
  ~StoreTurn() { end(); }

  // Waits for the turn at the store named `key`; none when the line did not move for `patience`.
  static std::optional<StoreTurn> wait(std::string key, std::chrono::milliseconds patience);
  // Hands the turn to the next in line (nothing when none is held).
  void end();

 private:
  StoreTurn(std::string key, uint64_t ticket) : key_(std::move(key)), ticket_(ticket), held_(true) {}

  std::string key_;
  uint64_t ticket_ = 0;
  bool held_ = false;
};

}  // namespace morvet
