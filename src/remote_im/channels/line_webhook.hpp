// The LINE connector: a local webhook receiver that checks each call's signature and hands text
// messages to the bridge.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "remote_im/channels/webhook_receiver.hpp"
#include "remote_im/connector.hpp"

namespace morvet {

// Runs until shutdown; fails when a setting is missing ("line: missing channel_secret", "line: missing
// channel_access_token") or the port cannot be bound ("line bind {port}: {error}").
Status run_line_channel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown);
Status run_line_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                             std::shared_ptr<ShutdownSignal> shutdown, const WebhookServeHooks& hooks);

// Whether `header` (the X-Line-Signature value) is the Base64 HMAC-SHA256 of `body` keyed with the
// channel secret; compared in constant time.
bool verify_line_signature(std::string_view channel_secret, std::string_view body,
                           const std::optional<std::string>& header);

}  // namespace morvet
