// The reconnect loop with its doubling pause and its reset.
#include "net/reconnect.hpp"

namespace morvet::net {

Status run_reconnect_loop(const ReconnectHooks& hooks, const ReconnectPolicy& policy) {
  auto now = [&] { return hooks.now ? hooks.now() : std::chrono::steady_clock::now(); };
  DoublingPause pause(policy.first_delay, policy.max_delay);
  for (;;) {
    if (hooks.stopped()) return {};
    const auto began = now();
    Status outcome = hooks.attempt();
    // Done before the pause is taken below, and for failed attempts too: by default pauses run 2,
    // 4, 8 s, then 2 s again after a 60 s attempt.
    if (now() - began >= policy.reset_after) pause.reset();
    if (outcome) {
      if (hooks.stopped()) return {};
      if (hooks.on_closed) hooks.on_closed();
    } else {
      if (hooks.on_error) hooks.on_error(outcome.error());
      // Without the flag, the wait below notices the stop and the loop returns success, dropping
      // this error.
      if (policy.fail_when_stopped_after_error && hooks.stopped()) return outcome;
    }
    if (hooks.wait(pause.take())) return {};
  }
}

}  // namespace morvet::net
