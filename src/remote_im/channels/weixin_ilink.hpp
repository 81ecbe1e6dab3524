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

struct WeixinPollTimings {
  // The back-off waits and the loop's clock; empty: real ones.
  PollClock clock;
  // After a 2xx reply that refused the poll ("ret" not 0) or was not JSON: a server answering at once
  // would otherwise be polled in a hot loop.
  std::chrono::milliseconds refused_pause{2000};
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
