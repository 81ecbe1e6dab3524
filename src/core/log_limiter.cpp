// Counting repeated log records per kind and interval.
#include "core/log_limiter.hpp"

#include <fmt/format.h>

namespace morvet {

// Counts records per followed kind in a window of one interval: the first burst_ pass, the rest
// only raise suppressed. admit sweeps first, then restarts its own kind's window if that has run
// out; close turns a nonzero count into a Summary for the caller to write. Nothing here locks, so
// callers must serialise their calls.
void LogRepeatLimiter::close(const std::string& kind, Window& w, Clock::time_point now, std::vector<Summary>& ended) {
  if (w.suppressed > 0) ended.push_back({kind, w.suppressed, now - w.start});
  w = Window{now, 0, 0};
}

bool LogRepeatLimiter::admit(std::string_view kind, Clock::time_point now, std::vector<Summary>& ended) {
  sweep(now, ended);
  auto it = windows_.find(std::string(kind));
  if (it == windows_.end()) {
    if (windows_.size() >= max_kinds_) return true;
    it = windows_.emplace(std::string(kind), Window{now, 0, 0}).first;
  }
  Window& w = it->second;
  // The sweep acts at most once per interval, so this window can have run out since the last one.
  if (now - w.start >= interval_) close(it->first, w, now, ended);
  if (w.written < burst_) {
    ++w.written;
    return true;
  }
  ++w.suppressed;
  return false;
}

void LogRepeatLimiter::sweep(Clock::time_point now, std::vector<Summary>& ended) {
  if (now - last_sweep_ < interval_) return;
  last_sweep_ = now;
  for (auto it = windows_.begin(); it != windows_.end();) {
    Window& w = it->second;
    if (now - w.start < interval_) {
      ++it;
    } else if (w.suppressed > 0) {
      close(it->first, w, now, ended);
      ++it;
    } else {
      it = windows_.erase(it);  // idle for a whole interval
    }
  }
}

std::string log_summary_text(const LogRepeatLimiter::Summary& s) {
  std::string count = std::to_string(s.suppressed);
  // Inserts from the right, so earlier positions stay valid: 1234567 gets a comma at 4, then at 1,
  // giving 1,234,567.
  for (size_t at = count.size(); at > 3; at -= 3) count.insert(at - 3, ",");
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(s.over).count();
  return fmt::format("… {} more in the last {} s", count, std::max<long long>(secs, 1));
}

}  // namespace morvet
