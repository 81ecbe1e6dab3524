// The Discord connector: the gateway WebSocket (v10, JSON), its MESSAGE_CREATE events to the bridge.
#pragma once
#include <chrono>
#include <memory>
#include <optional>

#include "core/json.hpp"
#include "core/result.hpp"
#include "remote_im/channels/ws_channel.hpp"
#include "remote_im/connector.hpp"

namespace morvet {

// Guild messages and message content; direct messages are not asked for.
inline constexpr int kDiscordIntents = 33280;

struct DiscordTimings {
  WsChannelTimings socket;
  // The heartbeat period until the gateway's Hello names its own.
  std::chrono::milliseconds first_heartbeat_period{41250};
};

// Runs until shutdown; fails only without a token ("missing bot_token").
Status run_discord_channel(ChannelInstanceConfig instance, InboundSender inbound,
                           std::shared_ptr<ShutdownSignal> shutdown);
Status run_discord_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                                std::shared_ptr<ShutdownSignal> shutdown, const DiscordTimings& timings);

// One MESSAGE_CREATE payload as a chat message; nothing for bot authors and empty contents.
std::optional<InboundMessage> parse_discord_message(const ChannelInstanceConfig& instance, const Json& d);

}  // namespace morvet
