// Repeated log records of one kind: the first few of an interval are written, the rest only counted.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace morvet {

class LogRepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Summary {
    std::string kind;
    uint64_t suppressed = 0;
    Clock::duration over{};
  };

  // `burst` records of a kind pass in each `interval`; at most `max_kinds` kinds are followed (a new
  // kind past that passes unlimited until an idle one leaves).
  LogRepeatLimiter(size_t burst, Clock::duration interval, size_t max_kinds = 4096)
      : burst_(burst), interval_(interval), max_kinds_(max_kinds) {}

  // Whether a record of `kind` at `now` is written. Every kind whose interval has ended with records
  // held back is moved to `ended`, to be written as one summary each.
  bool admit(std::string_view kind, Clock::time_point now, std::vector<Summary>& ended);

  // The summaries of every interval that has ended by `now` (a quiet log still reports its counts).
  void sweep(Clock::time_point now, std::vector<Summary>& ended);

 private:
  struct Window {
    Clock::time_point start;
    uint64_t written = 0;
    uint64_t suppressed = 0;
  };
  void close(const std::string& kind, Window& w, Clock::time_point now, std::vector<Summary>& ended);

  size_t burst_;
  Clock::duration interval_;
  size_t max_kinds_;
  std::unordered_map<std::string, Window> windows_;
  Clock::time_point last_sweep_{};
};

// "… 19,998 more in the last 10 s".
std::string log_summary_text(const LogRepeatLimiter::Summary& s);

}  // namespace morvet
