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

}  // namespace morvet
