// The DingTalk connector: the stream gateway's WebSocket, its system pings, robot messages and card
// callbacks, and the session webhook of every conversation that writes.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "remote_im/connector.hpp"
#include "remote_im/inbound.hpp"

namespace morvet {

// Runs until shutdown; fails without credentials ("missing client_id", "missing client_secret") or
// when a connection fails while shutdown is already set.
Status run_dingtalk_channel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown);

// The WebSocket address of an open reply: the endpoint with the ticket appended when there is one.
std::string dingtalk_stream_url(const std::string& endpoint, const std::string& ticket);

// Handles one text frame of the stream: answers (ping replies, acknowledgements) go to `reply`, chat
// messages and card callbacks to `inbound`, session webhooks into the instance's store.
void process_dingtalk_frame(const ChannelInstanceConfig& instance, std::string_view frame, const InboundSender& inbound,
                            const std::function<void(const std::string&)>& reply);

}  // namespace morvet
