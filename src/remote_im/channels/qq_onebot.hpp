// The QQ connector: a OneBot v11 framework's forward WebSocket, its message events to the bridge.
#pragma once
#include <memory>
#include <optional>

#include "core/json.hpp"
#include "core/result.hpp"
#include "remote_im/channels/ws_channel.hpp"
#include "remote_im/connector.hpp"

namespace morvet {

// Runs until shutdown; fails only without an address ("qq: missing ws_url").
Status run_qq_channel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown);
Status run_qq_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                           std::shared_ptr<ShutdownSignal> shutdown, const WsChannelTimings& timings);

// One message event as a chat message; nothing when it carries no text.
std::optional<InboundMessage> onebot_event_to_message(const ChannelInstanceConfig& instance, const Json& event);

}  // namespace morvet
