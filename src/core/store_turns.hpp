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
// polls the file lock (against other processes). Each waiter keeps its own deadline, counted from its
// arrival: one who gives up lets the others move up but lends them no time of its own.
class StoreTurn {
 public:
  StoreTurn() = default;
  StoreTurn(StoreTurn&& other) noexcept;
  StoreTurn& operator=(StoreTurn&& other) noexcept;
  StoreTurn(const StoreTurn&) = delete;
  StoreTurn& operator=(const StoreTurn&) = delete;
  ~StoreTurn() { end(); }

  // Waits for the turn at the store named `key`; none when `deadline` came first.
  static std::optional<StoreTurn> wait(std::string key, std::chrono::steady_clock::time_point deadline);
  // Hands the turn to the next in line (nothing when none is held).
  void end();

 private:
  StoreTurn(std::string key, uint64_t ticket) : key_(std::move(key)), ticket_(ticket), held_(true) {}

  std::string key_;
  uint64_t ticket_ = 0;
  bool held_ = false;
};

}  // namespace morvet
