// Two names of one folder exchanged again and again (renameat2 RENAME_EXCHANGE), for racing a reader or
// a writer against a link swapped in between its check and its use.
#pragma once
#include <fcntl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace morvet::test {

// Swaps until stopped or destroyed, counting the exchanges that took place. The stop fails the test when
// none did: a file system without RENAME_EXCHANGE (or names that cannot be exchanged) would let a race test
// pass without a race.
class PathSwapper {
 public:
  PathSwapper(std::filesystem::path a, std::filesystem::path b)
      : a_(std::move(a)), b_(std::move(b)), thread_([this] {
          while (!stop_) {
            if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
            else ++failures_;
          }
        }) {}
  PathSwapper(const PathSwapper&) = delete;
  PathSwapper& operator=(const PathSwapper&) = delete;
  ~PathSwapper() { stop(); }

  // Stops the swaps and leaves the names as they were at the start (an even count of exchanges).
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (swaps_ % 2 == 1 && ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
    if (swaps_ == 0 && !reported_) {
      reported_ = true;
      ADD_FAILURE() << a_ << " and " << b_ << " were never exchanged (" << failures_
                    << " failed): the race did not run";
    }
  }
  long swaps() const { return swaps_; }
  long failures() const { return failures_; }

 private:
  std::filesystem::path a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::atomic<long> failures_{0};
  bool reported_ = false;
  std::thread thread_;
};

}  // namespace morvet::test
