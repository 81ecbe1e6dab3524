// The reconnect loop with its doubling pause and its reset.
#include "net/reconnect.hpp"

#include <algorithm>

namespace morvet::net {

Status run_reconnect_loop(const ReconnectHooks& hooks, const ReconnectPolicy& policy) {
  auto now = [&] { return hooks.now ? hooks.now() : std::chrono::steady_clock::now(); };
  auto delay = policy.first_delay;
  for (;;) {
    if (hooks.stopped()) return {};
    const auto began = now();
    Status outcome = hooks.attempt();
    if (now() - began >= policy.reset_after) delay = policy.first_delay;
    if (outcome) {
      if (hooks.stopped()) return {};
      if (hooks.on_closed) hooks.on_closed();
    } else {
      if (hooks.on_error) hooks.on_error(outcome.error());
      if (policy.fail_when_stopped_after_error && hooks.stopped()) return outcome;
    }
    if (hooks.wait(delay)) return {};
    delay = std::min(delay * 2, policy.max_delay);
  }
}

}  // namespace morvet::net
