// What the bridge hands a channel connector and the outbound delivery: the started instance, the table
// of outbound credentials, and the seams through which connectors are started and texts and menus sent.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "remote_im/inbound.hpp"

namespace morvet {

// One channel instance the bridge start found startable (enabled, with credentials and secrets).
struct ChannelInstanceConfig {
  std::string id;
  std::string channel;
  std::string name;
  Json options;
  Json acl;
  Json project_scope;
  // The instance's secrets; the connector's copy also carries "_instance_id" = `id`.
  std::map<std::string, std::string> secrets;
  bool enabled = true;
  // The count of the user's stops when the bridge started this run (run_position): a run whose connector
  // is built later than a stop that came after the start carries no position. None: the count when the
  // run's position is taken.
  std::optional<uint64_t> position_era;
  // Set by the bridge: a webhook receiver of the instance is kept from one run to the next (see
  // serve_webhook_until_shutdown), and ended by the bridge's stop.
  bool keep_receiver = false;
};

// How reply delivery reaches one instance's platform: its secrets, "_instance_id", and every non-blank
// string option whose key is not already present (trimmed).
struct OutboundCreds {
  std::string channel;
  Json options;
  std::map<std::string, std::string> config;
};

// Instance id -> credentials. Filled once during a bridge start, before any task exists, and never
// changed afterwards, so readers share it without a lock.
using OutboundContext = std::map<std::string, OutboundCreds>;
using OutboundContextPtr = std::shared_ptr<const OutboundContext>;

// The body of one connector: runs until `shutdown` turns true (the bridge stop also stops waiting for
// it after 200 ms), putting every accepted chat message into `inbound`.
using ConnectorFn = std::function<void(ChannelInstanceConfig config, std::string channel_kind,
                                       InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown)>;

// Sends one text to a chat of an instance; `reply_to` is the message being answered, when known.
// Fails with "no outbound creds for {instance}" when the instance has no entry.
using OutboundDispatchFn =
    std::function<Status(const OutboundContext& context, const std::string& instance_id,
                         const std::string& chat_id, const std::string& text,
                         const std::optional<std::string>& reply_to)>;

// As OutboundDispatchFn, knowing the chat type the message came from ("p2p", "group"), for platforms
// whose user and group ids can coincide.
using OutboundTypedDispatchFn =
    std::function<Status(const OutboundContext& context, const std::string& instance_id,
                         const std::string& chat_id, const std::string& chat_type, const std::string& text,
                         const std::optional<std::string>& reply_to)>;

// Sends a menu built for the instance's channel kind (an interactive card, Telegram keyboard, text).
using SendMenuFn =
    std::function<Status(const OutboundContext& context, const std::string& instance_id,
                         const std::string& chat_id, const Json& menu,
                         const std::optional<std::string>& reply_to)>;

}  // namespace morvet
