// The per-client count of wrong mirror tokens: a sliding window per client in a table of fixed size.
#include "mirror/auth_limiter.hpp"

#include <iterator>

namespace morvet {

bool MirrorAuthLimiter::Failures::full_within(Clock::time_point cutoff) const {
  return count == kMaxFailures && times[first] >= cutoff;
}

void MirrorAuthLimiter::Failures::add(Clock::time_point now) {
  if (count < kMaxFailures) {
    times[(first + count) % kMaxFailures] = now;
    ++count;
    return;
  }
  times[first] = now;
  first = (first + 1) % kMaxFailures;
}

MirrorAuthLimiter::Clock::time_point MirrorAuthLimiter::Failures::last() const {
  return times[(first + count - 1) % kMaxFailures];
}

void MirrorAuthLimiter::expire(Clock::time_point now) {
  const auto cutoff = now - kWindow;
  while (!by_last_failure_.empty() && by_last_failure_.front().failures.last() < cutoff) {
    index_.erase(by_last_failure_.front().client);
    by_last_failure_.pop_front();
  }
}

bool MirrorAuthLimiter::failed(const std::string& client, Clock::time_point now) {
  std::lock_guard<std::mutex> g(mu_);
  expire(now);
  Failures* failures = &shared_;
  if (auto it = index_.find(client); it != index_.end()) {
    by_last_failure_.splice(by_last_failure_.end(), by_last_failure_, it->second);
    failures = &it->second->failures;
  } else if (index_.size() < kMaxClients) {
    by_last_failure_.push_back(Entry{client, {}});
    index_.emplace(client, std::prev(by_last_failure_.end()));
    failures = &by_last_failure_.back().failures;
  }
  const bool limited = failures->full_within(now - kWindow);
  failures->add(now);
  return limited;
}

size_t MirrorAuthLimiter::tracked(Clock::time_point now) {
  std::lock_guard<std::mutex> g(mu_);
  expire(now);
  return index_.size();
}

}  // namespace morvet
