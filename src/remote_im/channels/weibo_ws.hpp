// The Weibo connector: the chat WebSocket's direct messages to the bridge.
#pragma once
#include <memory>
#include <optional>

#include "core/json.hpp"
#include "core/result.hpp"
#include "remote_im/channels/ws_channel.hpp"
#include "remote_im/connector.hpp"

namespace morvet {

// Runs until shutdown; fails only without a token ("weibo: missing access_token").
Status run_weibo_channel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown);
Status run_weibo_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                              std::shared_ptr<ShutdownSignal> shutdown, const WsChannelTimings& timings);

// One frame as a direct message; nothing when it carries no usable text.
std::optional<InboundMessage> weibo_frame_to_message(const ChannelInstanceConfig& instance, const Json& frame);

}  // namespace morvet
