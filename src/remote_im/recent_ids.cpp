// The bounded set of recently seen delivery ids.
#include "remote_im/recent_ids.hpp"

namespace morvet {

RecentIds::RecentIds(std::size_t capacity, Clock::duration window)
    : capacity_(capacity == 0 ? 1 : capacity), window_(window) {}

void RecentIds::forget_before(Clock::time_point cutoff) {
  while (!order_.empty() && (order_.front().second < cutoff || order_.size() > capacity_)) {
    ids_.erase(order_.front().first);
    order_.pop_front();
  }
}

bool RecentIds::first_time(std::string_view id, Clock::time_point now) {
  if (id.empty()) return true;
  std::lock_guard lock(mu_);
  forget_before(now - window_);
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

std::vector<std::pair<std::string, RecentIds::Clock::time_point>> RecentIds::remembered(Clock::time_point now) {
  std::lock_guard lock(mu_);
  forget_before(now - window_);
  return {order_.begin(), order_.end()};
}

}  // namespace morvet
