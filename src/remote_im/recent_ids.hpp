// A bounded set of recently seen delivery ids, for dropping what a platform delivers more than once.
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace morvet {

// Platforms deliver at least once; an id is remembered for `window` or until `capacity` newer ids came,
// whichever ends first, so memory stays bounded whatever a peer sends.
class RecentIds {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultCapacity = 1024;
  static constexpr std::chrono::minutes kDefaultWindow{10};

  explicit RecentIds(std::size_t capacity = kDefaultCapacity, Clock::duration window = kDefaultWindow);

  // Records `id`; false when it was already recorded and is still remembered. An empty id is never a
  // repeat (the platform gave none). Safe to call from several threads.
  bool first_time(std::string_view id, Clock::time_point now = Clock::now());

 private:
  void forget_before(Clock::time_point cutoff);

  const std::size_t capacity_;
  const Clock::duration window_;
  std::mutex mu_;
  std::deque<std::pair<std::string, Clock::time_point>> order_;
  std::unordered_set<std::string> ids_;
};

}  // namespace morvet
