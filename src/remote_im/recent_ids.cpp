// The bounded set of recently seen delivery ids.
#include "remote_im/recent_ids.hpp"

#include <algorithm>

namespace morvet {

RecentIds::RecentIds(std::size_t capacity, Clock::duration window)
    : capacity_(capacity == 0 ? 1 : capacity), window_(window) {}

void RecentIds::forget_before(Clock::time_point cutoff) {
  while (!order_.empty() && (order_.front().second < cutoff || order_.size() > capacity_)) {
    // Pushed out while it could still come again: what was sent until then can no longer be told new.
    if (order_.front().second >= cutoff) horizon_ = std::max(horizon_, order_.front().second);
    ids_.erase(order_.front().first);
    order_.pop_front();
  }
}

bool RecentIds::first_time(std::string_view id, Clock::time_point now, std::optional<Clock::time_point> sent_at) {
  if (id.empty()) return true;
  std::lock_guard lock(mu_);
  forget_before(now - window_);
  if (sent_at && horizon_ != Clock::time_point{} && *sent_at <= horizon_) return false;
  std::string key(id);
  if (ids_.contains(key)) return false;
  ids_.insert(key);
  order_.emplace_back(std::move(key), now);
  forget_before(now - window_);
  return true;
}

void RecentIds::restore(std::string id, Clock::time_point seen) {
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  if (!ids_.insert(id).second) return;
  order_.emplace_back(std::move(id), seen);
  forget_before(Clock::time_point::min());
}

void RecentIds::forget(std::string_view id) {
  std::lock_guard lock(mu_);
  const std::string key(id);
  if (ids_.erase(key) == 0) return;
  auto it = std::find_if(order_.rbegin(), order_.rend(), [&](const auto& e) { return e.first == key; });
  if (it != order_.rend()) order_.erase(std::next(it).base());
}

RecentIds::Clock::time_point RecentIds::horizon() {
  std::lock_guard lock(mu_);
  return horizon_;
}

void RecentIds::restore_horizon(Clock::time_point at) {
  std::lock_guard lock(mu_);
  horizon_ = std::max(horizon_, at);
}

std::vector<std::pair<std::string, RecentIds::Clock::time_point>> RecentIds::remembered(Clock::time_point now) {
  std::lock_guard lock(mu_);
  forget_before(now - window_);
  return {order_.begin(), order_.end()};
}

}  // namespace morvet
