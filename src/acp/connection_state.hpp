// The small pieces of a connection's record that several of its parts share, each with its own lock: the
// agent's last activity, the stderr tail, the agent session id, and the protocol's seconds as tuned.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acp/client_types.hpp"

namespace morvet {

inline constexpr const char* kAcpLogTarget = "morvet_gui_lib::acp_client";

// `n` seconds of the protocol's fixed limits, as the connection's tuning counts them.
inline std::chrono::steady_clock::duration acp_secs(const AcpTuning& tuning, uint64_t n) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(tuning.second) * static_cast<int64_t>(n);
}

// Whole nominal seconds in a duration.
inline uint64_t acp_whole_secs(const AcpTuning& tuning, std::chrono::steady_clock::duration d) {
  if (d.count() <= 0) return 0;
  auto unit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(tuning.second);
  return unit.count() > 0 ? static_cast<uint64_t>(d / unit) : 0;
}

// The steady clock's time of the last inbound line or written request. Every line of the agent's output
// sets it, so it is one atomic store rather than a lock.
class AgentActivity {
 public:
  using Steady = std::chrono::steady_clock;
  void stamp(Steady::time_point at) { at_.store(at.time_since_epoch().count(), std::memory_order_relaxed); }
  void touch() { stamp(Steady::now()); }
  // Nothing before the first line or request.
  std::optional<Steady::time_point> last() const {
    const int64_t at = at_.load(std::memory_order_relaxed);
    if (at == kNone) return std::nullopt;
    return Steady::time_point(Steady::duration(at));
  }

 private:
  static constexpr int64_t kNone = INT64_MIN;
  std::atomic<int64_t> at_{kNone};
};

// The newest lines of the agent's standard error.
class StderrTail {
 public:
  // Keeps `line` as the newest, dropping the oldest beyond kAcpStderrTailLines.
  void push(std::string line) {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(std::move(line));
    while (lines_.size() > kAcpStderrTailLines) lines_.pop_front();
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return {lines_.begin(), lines_.end()};
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// The agent session the connection opened last.
class AgentSessionSlot {
 public:
  void set(std::string id) {
    std::lock_guard<std::mutex> g(mu_);
    id_ = std::move(id);
  }
  std::optional<std::string> get() const {
    std::lock_guard<std::mutex> g(mu_);
    return id_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> id_;
};

}  // namespace morvet
