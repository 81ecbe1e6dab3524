// The WebSocket receive loop with its heartbeat timer, and the heartbeat answer rule.
#include "net/ws_loop.hpp"

#include <algorithm>

namespace morvet::net {

// The flag stays set until answered() or restart() clears it, so a second beat() without either
// fails, and so does each one after it.
Status HeartbeatAnswers::beat() {
  if (outstanding_) return fail("no answer to the last heartbeat");
  outstanding_ = true;
  return {};
}

Status run_ws_loop(WsConnection& connection, const WsLoopHooks& hooks) {
  using Clock = std::chrono::steady_clock;
  auto interval = [&] {
    return hooks.heartbeat_interval ? hooks.heartbeat_interval() : std::chrono::milliseconds{0};
  };
  auto current = interval();
  auto next_beat = Clock::now() + current;
  for (;;) {
    if (hooks.stopped && hooks.stopped()) {
      connection.close();
      return {};
    }
    auto wait = hooks.stop_poll;
    if (current.count() > 0 && hooks.on_heartbeat) {
      const auto now = Clock::now();
      if (now >= next_beat) {
        if (auto st = hooks.on_heartbeat(connection); !st) {
          connection.close();
          return st;
        }
        current = interval();
        // The next beat counts from the end of the hook, so a slow hook delays later beats instead
        // of bunching them.
        next_beat = Clock::now() + current;
        continue;
      }
      // duration_cast cuts off the fraction, and the extra millisecond makes up for it: with 2.7
      // ms left the wait is 3 ms, not 2, so the loop doesn't wake just before the beat is due and
      // spin.
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(next_beat - now) +
                                std::chrono::milliseconds{1});
    }
    auto frame = connection.read(wait);
    if (!frame) return fail(frame.error());
    if (*frame) {
      if ((*frame)->kind == WsMessage::Kind::Closed) return {};
      if (hooks.on_message) {
        if (auto st = hooks.on_message(connection, **frame); !st) {
          connection.close();
          return st;
        }
      }
    }
    // A peer that changed the interval to start beating is served from now on.
    if (current.count() == 0 && hooks.heartbeat_interval) {
      // Asked after each read while the interval is zero, so beats can begin within about one
      // stop_poll.
      current = interval();
      next_beat = Clock::now() + current;
    }
  }
}

}  // namespace morvet::net
