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

// Posts a text reply to the conversation's session webhook, else the "webhook" or "robot_webhook"
// secret. Without any address nothing is sent and the reply is reported as not delivered.
Status dingtalk_send_text(const std::map<std::string, std::string>& secrets, const std::string& conversation_id,
                          const std::string& text);

}  // namespace morvet
