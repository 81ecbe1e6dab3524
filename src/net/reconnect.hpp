// The reconnect loop of long-lived client connections: one attempt at a time, a doubling pause between
// attempts that starts over after a connection that stayed up, and a stop that ends a pause at once.
#pragma once
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "core/result.hpp"

namespace morvet::net {

// A pause that doubles each time it is taken, up to a cap, and starts over on reset: the back-off of the
// reconnect loop and of the long polls.
class DoublingPause {
 public:
  DoublingPause(std::chrono::milliseconds first, std::chrono::milliseconds max)
      : first_(first), max_(max), next_(first) {}
  // The pause to take now; the one after it is twice as long, up to the cap.
  std::chrono::milliseconds take() {
    const auto now = next_;
    next_ = std::min(next_ * 2, max_);
    return now;
  }
  void reset() { next_ = first_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds max_;
  std::chrono::milliseconds next_;
};

struct ReconnectPolicy {
  std::chrono::milliseconds first_delay{2000};
  std::chrono::milliseconds max_delay{60000};
  // An attempt that lasted this long was a working connection: the pause after it is `first_delay`
  // again, so one outage after hours of service does not cost the longest pause.
  std::chrono::milliseconds reset_after{60000};
  // A failed attempt ends the loop with its error when the stop is already set by then.
  bool fail_when_stopped_after_error = false;
};

struct ReconnectHooks {
  // The stop's current value, read before every attempt and after each.
  std::function<bool()> stopped;
  // Waits `delay` or until the stop is set, whichever is first; true when it was the stop.
  std::function<bool(std::chrono::milliseconds delay)> wait;
  // One connection from connect to its end: success when it ended normally, else the failure.
  std::function<Status()> attempt;
  // After a normal end while not stopped, and after a failure (with its text).
  std::function<void()> on_closed;
  std::function<void(const std::string& error)> on_error;
  // The clock the attempts are timed with; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Runs attempts until the stop is set. The delay starts at `first_delay`, doubles after every pause
// up to `max_delay`, and goes back to `first_delay` after an attempt of `reset_after` or longer.
// Success once stopped; an error only as the policy says.
Status run_reconnect_loop(const ReconnectHooks& hooks, const ReconnectPolicy& policy = {});

}  // namespace morvet::net
