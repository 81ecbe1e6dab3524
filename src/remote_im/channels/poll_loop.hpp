// The one long-poll loop of the polling connectors (Telegram, Matrix, Weixin) and its pause rule.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "net/http_fetcher.hpp"
#include "remote_im/inbound.hpp"

namespace morvet {

// The loop's clock and waits; tests inject both so that no test waits real seconds.
struct PollClock {
  // Monotonic now; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // One wait. With `watched` it ends early once that signal is set and gives true; without, it runs
  // its full length. Empty: real waits.
  std::function<bool(std::chrono::milliseconds delay, const ShutdownSignal* watched)> wait;
};

// A poll that came back empty sooner than `kEarlyPollWindow` after it was sent was not held by the
// server (a proxy that ignores the hold time, a server that answers at once): the next one waits.
inline constexpr std::chrono::milliseconds kEarlyPollWindow{1000};
inline constexpr std::chrono::milliseconds kEarlyEmptyPause{1000};

// What one poll came to, as the platform's step reports it.
enum class PollStep {
  Delivered,  // the reply carried something: the next poll follows at once
  Empty,      // nothing in it: paced by the pause rule
  Paced,      // the step took its own pause (an error or a refusal)
  Stop,       // the shutdown came first
};

class PollLoop {
 public:
  PollLoop(std::shared_ptr<ShutdownSignal> shutdown, std::string thread_name, PollClock clock = {},
           std::chrono::milliseconds early_pause = kEarlyEmptyPause);
  // Lets the helper thread go; it ends once a request it still runs is over.
  ~PollLoop();
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  // Runs `poll` until it reports Stop or the shutdown is set; then succeeds.
  Status run(const std::function<PollStep()>& poll);

  // `call` on the loop's one helper thread, waiting for its outcome or the shutdown, whichever is
  // first. Nothing when the shutdown came first: the request then finishes unobserved, so `call` must
  // own everything it uses.
  std::optional<Result<HttpResponse>> request(std::function<Result<HttpResponse>()> call);

  // A pause of the platform's own; with `watch_shutdown` it ends early on the shutdown and gives true.
  bool pause(std::chrono::milliseconds delay, bool watch_shutdown = true);

  const ShutdownSignal& shutdown() const { return *shutdown_; }

 private:
  struct Worker;
  std::chrono::steady_clock::time_point now() const;

  std::shared_ptr<ShutdownSignal> shutdown_;
  std::string thread_name_;
  PollClock clock_;
  std::chrono::milliseconds early_pause_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace morvet
