// The Matrix connector: the client-server sync long poll, plain-text room messages to the bridge.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "remote_im/channels/poll_loop.hpp"
#include "remote_im/connector.hpp"

namespace morvet {

// Matrix's pauses: 3 s after a sync (or the bot's own-id lookup) that failed, and after one the
// homeserver refused (an error status, a rate limit, a body that is not JSON).
inline PollPauseRule matrix_pause_rule() {
  PollPauseRule r;
  r.failed = r.error_status = r.rate_limited = r.refused = {std::chrono::milliseconds(3000)};
  return r;
}

struct MatrixTimings {
  int sync_timeout_ms = 30000;
  PollPauseRule pauses = matrix_pause_rule();
  PollClock clock;
};

// Runs until shutdown; fails only when it cannot start ("matrix: missing homeserver", "matrix: missing
// access_token", or the client's error).
Status run_matrix_channel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown);
Status run_matrix_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                               std::shared_ptr<ShutdownSignal> shutdown, const MatrixTimings& timings);

// The accepted text messages of one sync body, rooms in ascending id order, events in timeline order;
// events sent by `own_user_id` (when not empty) are left out.
std::vector<InboundMessage> matrix_sync_messages(const ChannelInstanceConfig& instance, const Json& body,
                                                 const std::string& own_user_id);

}  // namespace morvet
