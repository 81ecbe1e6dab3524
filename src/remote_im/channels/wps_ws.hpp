// The WPS connector ("wps-xiezuo" and "wps-agentspace" alike): an app token, the bot WebSocket, and a
// REST health loop for good when no WebSocket address opens.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "remote_im/channels/ws_channel.hpp"
#include "remote_im/connector.hpp"

namespace morvet {

struct WpsTimings {
  // The back-off waits and the pauses of the health loop; true when the shutdown ended the wait.
  // Empty: a wait on the signal.
  std::function<bool(std::chrono::milliseconds delay)> wait;
  std::chrono::milliseconds health_step{60000};
};

// Runs until shutdown; fails only without "app_id" or "app_secret".
Status run_wps_channel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown);
Status run_wps_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                            std::shared_ptr<ShutdownSignal> shutdown, const WpsTimings& timings);

// The message of one text frame (parsed JSON; anything else counts as an empty object); nothing when
// the frame carries no usable text.
std::optional<InboundMessage> wps_frame_to_message(const ChannelInstanceConfig& instance, const Json& frame);

}  // namespace morvet
