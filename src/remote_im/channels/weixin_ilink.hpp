// The Weixin connector: iLink getupdates long polling, with a cursor kept across restarts and the
// senders' context tokens recorded for the replies.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "remote_im/channels/poll_loop.hpp"
#include "remote_im/connector.hpp"

namespace morvet {

inline constexpr const char* kWeixinChannelVersion = "morvet-gui-weixin/1.0";

// Weixin's pauses: a back-off from 1 s doubling up to 30 s after a poll without a reply (the shutdown
// ends it) and after an HTTP error status, a rate limit among them (it runs its length); any 2xx reply
// starts it over. After a 2xx reply that refused the poll ("ret" not 0) or was not JSON, 2 s: a server
// answering at once would otherwise be polled in a hot loop.
inline PollPauseRule weixin_pause_rule() {
  PollPauseRule r;
  r.failed = {.backs_off = true};
  r.error_status = r.rate_limited = {.backs_off = true, .watch_shutdown = false};
  r.refused = {std::chrono::milliseconds(2000)};
  r.backoff_first = std::chrono::milliseconds(1000);
  r.backoff_max = std::chrono::milliseconds(30000);
  return r;
}

struct WeixinPollTimings {
  PollPauseRule pauses = weixin_pause_rule();
  // The loop's clock and waits; empty: real ones.
  PollClock clock;
};

// Runs until shutdown; fails only when it cannot start ("weixin: missing token", or the client's error).
Status run_weixin_channel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown);
Status run_weixin_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                               std::shared_ptr<ShutdownSignal> shutdown, const WeixinPollTimings& timings);

// One element of a reply's message list as the bridge gets it, and the sender's context token when it
// carries one; nothing for a message that is not taken.
struct WeixinInbound {
  InboundMessage message;
  std::optional<std::string> context_token;
};
std::optional<WeixinInbound> weixin_message_to_inbound(const ChannelInstanceConfig& instance, const Json& msg);

// The request's time limit: the server's hold time ("long_poll_timeout_ms", 35 s by default) plus 5 s.
std::chrono::milliseconds weixin_poll_time_limit(const ChannelInstanceConfig& instance);

}  // namespace morvet
