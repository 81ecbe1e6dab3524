// A bounded set of recently seen delivery ids, for dropping what a platform delivers more than once.
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace morvet {

// Platforms deliver at least once; an id is remembered for `window` or until `capacity` newer ids came,
// whichever ends first, so memory stays bounded whatever a peer sends. An id pushed out by newer ones
// before its window ended leaves its time behind (the horizon): a delivery that says it was sent no
// later than that may be one of the forgotten, and is refused. The wall clock is used, so the times
// still mean something when the ids are read back by a later run of the app.
class RecentIds {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::size_t kDefaultCapacity = 1024;
  static constexpr std::chrono::minutes kDefaultWindow{10};

  explicit RecentIds(std::size_t capacity = kDefaultCapacity, Clock::duration window = kDefaultWindow);

  // Records `id`; false when it was already recorded and is still remembered. An empty id is never a
  // repeat (the platform gave none). Safe to call from several threads.
  // With `sent_at` (the time the platform signed into the delivery), also false when that is no later
  // than the horizon.
  bool first_time(std::string_view id, Clock::time_point now = Clock::now(),
                  std::optional<Clock::time_point> sent_at = std::nullopt);
  // Takes back an id recorded earlier (read from a file), with the time it was seen.
  void restore(std::string id, Clock::time_point seen);
  // Forgets an id recorded by first_time (its delivery was not handed on, so a redelivery must pass).
  void forget(std::string_view id);
  // The time of the newest id pushed out before its window ended; the epoch when none was.
  Clock::time_point horizon();
  void restore_horizon(Clock::time_point at);
  // The ids still remembered at `now`, oldest first, with the times they were seen.
  std::vector<std::pair<std::string, Clock::time_point>> remembered(Clock::time_point now = Clock::now());

 private:
  void forget_before(Clock::time_point cutoff);

  const std::size_t capacity_;
  const Clock::duration window_;
  std::mutex mu_;
  std::deque<std::pair<std::string, Clock::time_point>> order_;
  std::unordered_set<std::string> ids_;
  Clock::time_point horizon_{};
};

}  // namespace morvet
