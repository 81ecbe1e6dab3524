// The bounded set of recently seen delivery ids.
#include "remote_im/recent_ids.hpp"

#include <algorithm>

namespace morvet {

RecentIds::RecentIds(std::size_t capacity, Clock::duration window)
    : capacity_(capacity == 0 ? 1 : capacity), window_(window) {}

void RecentIds::forget_before(Clock::time_point cutoff) {
  while (!order_.empty() && (order_.front().seen < cutoff || order_.size() > capacity_)) {
    // Pushed out while it could still come again: what the platform signed until then can no longer be
    // told new.
    const Entry& e = order_.front();
    if (e.seen >= cutoff && e.signed_at) horizon_ = std::max(horizon_, *e.signed_at);
    ids_.erase(e.id);
    order_.pop_front();
  }
}

DeliveryCheck RecentIds::first_time(std::string_view id, Clock::time_point now,
                                    std::optional<Clock::time_point> sent_at) {
  if (id.empty()) return {};
  std::lock_guard lock(mu_);
  forget_before(now - window_);
  std::string key(id);
  if (ids_.contains(key)) return {DeliveryCheck::Seen};
  if (sent_at && horizon_ != Clock::time_point{} && *sent_at <= horizon_) return {DeliveryCheck::BeforeHorizon};
  ids_.insert(key);
  order_.push_back({std::move(key), now, sent_at});
  forget_before(now - window_);
  return {};
}

void RecentIds::restore(std::string id, Clock::time_point seen, std::optional<Clock::time_point> signed_at) {
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  if (!ids_.insert(id).second) return;
  order_.push_back({std::move(id), seen, signed_at});
  forget_before(Clock::time_point::min());
}

void RecentIds::forget(std::string_view id) {
  std::lock_guard lock(mu_);
  const std::string key(id);
  if (ids_.erase(key) == 0) return;
  auto it = std::find_if(order_.rbegin(), order_.rend(), [&](const Entry& e) { return e.id == key; });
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

std::vector<RecentIds::Entry> RecentIds::remembered(Clock::time_point now) {
  std::lock_guard lock(mu_);
  forget_before(now - window_);
  return {order_.begin(), order_.end()};
}

}  // namespace morvet
