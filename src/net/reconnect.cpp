// The reconnect loop with its doubling pause.
#include "net/reconnect.hpp"

#include <algorithm>

namespace morvet::net {

Status run_reconnect_loop(const ReconnectHooks& hooks, const ReconnectPolicy& policy) {
  auto delay = policy.first_delay;
  for (;;) {
    if (hooks.stopped()) return {};
    Status outcome = hooks.attempt();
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
