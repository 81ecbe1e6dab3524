// The WeCom connector: the AI-bot WebSocket (the default) or the callback receiver ("webhook" mode).
#pragma once
#include <memory>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "remote_im/channels/webhook_receiver.hpp"
#include "remote_im/connector.hpp"
#include "remote_im/inbound.hpp"

namespace morvet {

// Picks the mode by `connect_mode` and runs until shutdown. The WebSocket mode fails only without
// "bot_id" or "bot_secret" ("wecom ws: missing bot_id"); connection losses are retried with a doubling
// pause.
Status run_wecom_channel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown);
Status run_wecom_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                              std::shared_ptr<ShutdownSignal> shutdown, const WebhookServeHooks& hooks);

// The chat message of one AI-bot text frame, or nothing when it carries no text.
std::optional<InboundMessage> wecom_frame_message(const ChannelInstanceConfig& instance, std::string_view frame);

}  // namespace morvet
