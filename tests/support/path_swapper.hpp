// Two names of one folder exchanged again and again (renameat2 RENAME_EXCHANGE), for racing a reader or
// a writer against a link swapped in between its check and its use.
#pragma once
#include <fcntl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace morvet::test {

// Swaps until stopped or destroyed, counting the exchanges that took place. The stop fails the test when
// none did: a file system without RENAME_EXCHANGE (or names that cannot be exchanged) would let a race test
// pass without a race. A test that asks exchanged_during() judges for itself whether its race ran.
class PathSwapper {
 public:
  PathSwapper(std::filesystem::path a, std::filesystem::path b)
      : a_(std::move(a)), b_(std::move(b)), thread_([this] {
          while (!stop_) {
            const long attempt = ++attempts_;
            if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) {
              ++swaps_;
              last_exchange_ = attempt;
            } else {
              ++failures_;
            }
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
  // Runs `act` beside the swaps: whether an exchange both began after it started and was done before it
  // returned (on a busy machine the swapping thread may get no time meanwhile). The stop then leaves the
  // judging of whether the race ran to the caller.
  template <class Act>
  bool exchanged_during(Act&& act) {
    reported_ = true;
    const long before = attempts_;
    act();
    return last_exchange_ > before;
  }
  // Waits, at most `bound`, for the first exchange: false when none came.
  bool wait_for_first_exchange(std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (swaps_ == 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  long swaps() const { return swaps_; }
  long failures() const { return failures_; }

 private:
  std::filesystem::path a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::atomic<long> failures_{0};
  std::atomic<long> attempts_{0};
  std::atomic<long> last_exchange_{0};  // the number of the last attempt that exchanged them
  bool reported_ = false;
  std::thread thread_;
};

}  // namespace morvet::test
