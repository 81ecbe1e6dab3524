// DingTalk session webhooks, one small file per instance, and text replies through them.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "remote_im/channel_store.hpp"

namespace morvet {

// remote/dingtalk-webhooks/<id>.json, or nothing for an id that is not valid.
std::optional<std::filesystem::path> dingtalk_webhooks_path(std::string_view instance_id);

// Stores the latest address of a conversation; failures are ignored (the message still reaches the bridge).
void record_dingtalk_session_webhook(const std::string& instance_id, const std::string& conversation_id,
                                     const std::string& address);
std::optional<std::string> lookup_dingtalk_session_webhook(const std::string& instance_id,
                                                           const std::string& conversation_id);

// A session webhook comes with an inbound message: it is used only over https on dingtalk.com or one
// of its sub-domains (default port), or on the configured DingTalk base (a local test server).
bool dingtalk_webhook_allowed(std::string_view address);

// The stored session webhook of the conversation when dingtalk_webhook_allowed holds for it (else a
// WARN line and none): the one address every reply to the conversation may use.
std::optional<std::string> usable_dingtalk_session_webhook(const std::string& instance_id,
                                                           const std::string& conversation_id);

// Posts a text reply to the conversation's session webhook when dingtalk_webhook_allowed, else to the
// "webhook" or "robot_webhook" secret (the user's own configuration). Without any address nothing is sent and the reply is reported as not delivered.
Status dingtalk_send_text(const std::map<std::string, std::string>& secrets, const std::string& conversation_id,
                          const std::string& text);

}  // namespace morvet
