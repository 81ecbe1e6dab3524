// The Slack connector: Socket Mode with an app-level token, else periodic bot-credential checks.
#pragma once
#include <chrono>
#include <memory>
#include <optional>

#include "core/json.hpp"
#include "core/result.hpp"
#include "remote_im/channels/ws_channel.hpp"
#include "remote_im/connector.hpp"

namespace morvet {

struct SlackTimings {
  WsChannelTimings socket;
  // Between two credential checks when Socket Mode is off.
  std::chrono::milliseconds check_interval{120000};
};

// Runs until shutdown; fails only without a bot token ("missing bot_token") or, without an app token,
// when no HTTP client can be built.
Status run_slack_channel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown);
Status run_slack_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                              std::shared_ptr<ShutdownSignal> shutdown, const SlackTimings& timings);

// The user message of an "events_api" envelope's payload; nothing for bot messages, edits and other
// subtypes, empty texts and other events.
std::optional<InboundMessage> slack_event_to_message(const ChannelInstanceConfig& instance, const Json& payload);

}  // namespace morvet
