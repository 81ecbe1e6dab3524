// The QQ Bot connector: the open platform's WebSocket gateway, identified with a fresh app token on
// every connection, message events to the bridge.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/json.hpp"
#include "core/result.hpp"
#include "remote_im/connector.hpp"

namespace morvet {

// Group and direct messages, interactions, and guild messages that mention the bot.
inline constexpr int64_t kQqbotIntents = 1174405120;

struct QqbotGatewayTimings {
  // The heartbeat period of a new connection, until the gateway's Hello names its own.
  std::chrono::milliseconds first_heartbeat{41250};
  // The back-off wait between attempts; true when the shutdown ended it. Empty: a wait on the signal.
  std::function<bool(std::chrono::milliseconds delay)> wait;
};

// Runs until shutdown; fails only without "app_id" or "app_secret".
Status run_qqbot_channel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown);
Status run_qqbot_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                              std::shared_ptr<ShutdownSignal> shutdown, const QqbotGatewayTimings& timings);

// The message of one dispatch payload `d`; nothing when it is no non-empty object or has no string content.
std::optional<InboundMessage> qqbot_event_to_message(const ChannelInstanceConfig& instance, const Json& d);

}  // namespace morvet
