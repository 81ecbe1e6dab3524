// The one long-poll loop of the polling connectors (Telegram, Matrix, Weixin) and its pause rule.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "net/http_fetcher.hpp"
#include "net/reconnect.hpp"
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

// What one poll came to, as the platform's step reports it; the loop pauses after it by the rule.
enum class PollStep {
  Delivered,    // the reply carried something: the next poll follows at once
  Empty,        // nothing in it: a pause only when it came back early
  Failed,       // no reply: the connection, TLS or the time limit failed
  ErrorStatus,  // an HTTP error status
  RateLimited,  // the platform asked for fewer requests (HTTP 429)
  Refused,      // a reply that refused the poll or could not be read
  Stop,         // the shutdown came first
};

// One pause of the rule. A back-off takes the rule's doubling pause instead of `delay`: one pause shared
// by every kind that backs off, started over by any poll that ends otherwise.
struct PollPause {
  std::chrono::milliseconds delay{0};
  bool backs_off = false;
  bool watch_shutdown = true;
};

// How long a platform waits after each kind of poll that brought nothing.
struct PollPauseRule {
  std::chrono::milliseconds early_empty = kEarlyEmptyPause;
  PollPause failed;
  PollPause error_status;
  PollPause rate_limited;
  PollPause refused;
  std::chrono::milliseconds backoff_first{1000};
  std::chrono::milliseconds backoff_max{30000};
};

// The step of a reply whose HTTP status refused the poll.
inline PollStep poll_status_step(int status) { return status == 429 ? PollStep::RateLimited : PollStep::ErrorStatus; }

class PollLoop {
 public:
  PollLoop(std::shared_ptr<ShutdownSignal> shutdown, std::string thread_name, PollPauseRule rule, PollClock clock = {});
  // Lets the helper thread go; it ends once a request it still runs is over.
  ~PollLoop();
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  // Runs `poll` until it reports Stop or the shutdown is set, pausing after each step by the rule; then
  // succeeds.
  Status run(const std::function<PollStep()>& poll);

  // What becomes of a request's outcome that came after the shutdown: a reply that may carry what the
  // platform then counts as delivered. Runs on the helper thread, so it owns everything it uses.
  using LateOutcome = std::function<void(Result<HttpResponse>)>;
  // `call` on the loop's one helper thread, waiting for its outcome or the shutdown, whichever is
  // first. Nothing when the shutdown came first: the request then finishes unobserved but for `late`,
  // which is given its outcome, so `call` and `late` must own everything they use.
  std::optional<Result<HttpResponse>> request(std::function<Result<HttpResponse>()> call, LateOutcome late = nullptr);

  const ShutdownSignal& shutdown() const { return *shutdown_; }

 private:
  struct Worker;
  std::chrono::steady_clock::time_point now() const;
  // With `watch_shutdown` it ends early on the shutdown and gives true.
  bool pause(std::chrono::milliseconds delay, bool watch_shutdown);
  bool pause_after(PollStep step, std::chrono::steady_clock::duration took, net::DoublingPause& backoff);

  std::shared_ptr<ShutdownSignal> shutdown_;
  std::string thread_name_;
  PollPauseRule rule_;
  PollClock clock_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace morvet
