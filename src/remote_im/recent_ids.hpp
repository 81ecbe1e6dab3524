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

// What a delivery id's check found: new (recorded now), seen lately, or signed no later than the
// horizon (it may be one of the forgotten). True only when new.
struct DeliveryCheck {
  enum Kind { New, Seen, BeforeHorizon } kind = New;
  explicit operator bool() const { return kind == New; }
};

// Platforms deliver at least once; an id is remembered for `window` or until `capacity` newer ids came,
// whichever ends first, so memory stays bounded whatever a peer sends. An id pushed out by newer ones
// before its window ended leaves the time the platform signed into it behind (the horizon): a delivery
// signed no later than that may be one of the forgotten, and is refused. The horizon is the platform's
// clock, compared only with the platform's signed times, so a platform whose clock runs behind ours
// loses no new call to it. The windows use the local wall clock, so the times still mean something
// when the ids are read back by a later run of the app.
class RecentIds {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::size_t kDefaultCapacity = 1024;
  static constexpr std::chrono::minutes kDefaultWindow{10};

  explicit RecentIds(std::size_t capacity = kDefaultCapacity, Clock::duration window = kDefaultWindow);

  // Records `id` (seen at `now`); Seen when it was already recorded and is still remembered. An empty
  // id is never a repeat (the platform gave none). Safe to call from several threads.
  // With `sent_at` (the time the platform signed into the delivery), BeforeHorizon when that is no later
  // than the horizon; the id keeps it, for the horizon it may leave.
  DeliveryCheck first_time(std::string_view id, Clock::time_point now = Clock::now(),
                           std::optional<Clock::time_point> sent_at = std::nullopt);
  // Takes back an id recorded earlier (read from a file), with the time it was seen and the one signed.
  void restore(std::string id, Clock::time_point seen, std::optional<Clock::time_point> signed_at = std::nullopt);
  // Forgets an id recorded by first_time (its delivery was not handed on, so a redelivery must pass).
  void forget(std::string_view id);
  // The latest signed time of the ids pushed out before their window ended; the epoch when none was.
  Clock::time_point horizon();
  void restore_horizon(Clock::time_point at);
  struct Entry {
    std::string id;
    Clock::time_point seen;
    std::optional<Clock::time_point> signed_at;
  };
  // The ids still remembered at `now`, oldest first.
  std::vector<Entry> remembered(Clock::time_point now = Clock::now());

 private:
  void forget_before(Clock::time_point cutoff);

  const std::size_t capacity_;
  const Clock::duration window_;
  std::mutex mu_;
  std::deque<Entry> order_;
  std::unordered_set<std::string> ids_;
  Clock::time_point horizon_{};
};

}  // namespace morvet
