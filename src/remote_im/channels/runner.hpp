// The channel runner: one task per started instance, its connector chosen by the channel kind.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "remote_im/connector.hpp"

namespace morvet {

// A connector: runs until `shutdown` is set (success) or fails to start (its error text). An ordinary
// connection loss never ends it.
using ChannelConnector =
    std::function<Status(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown)>;

// The connector of a kind, compared byte for byte; nothing for a kind without one of its own, which
// runs the generic connector.
ChannelConnector connector_for_kind(std::string_view kind);

// The generic connector: receives nothing and idles until shutdown; fails only without any secret.
Status run_generic_channel(ChannelInstanceConfig instance, std::string kind, InboundSender inbound,
                           std::shared_ptr<ShutdownSignal> shutdown);

// The body of one instance's task (fits ConnectorFn). A connector's error is logged and recorded as the
// instance's status; an end through shutdown leaves the status alone.
void start_im_channels(ChannelInstanceConfig instance, std::string kind, InboundSender inbound,
                       std::shared_ptr<ShutdownSignal> shutdown);

}  // namespace morvet
