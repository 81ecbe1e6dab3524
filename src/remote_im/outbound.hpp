// Reply delivery: one text or one menu to one chat of a configured channel instance.
#pragma once
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "remote_im/connector.hpp"

namespace morvet {

// Sends `text` through the instance's platform (fits OutboundDispatchFn). Every way of not sending
// (no entry, a kind without delivery, missing settings, a refusal) is an error.
Status dispatch_outbound(const OutboundContext& context, const std::string& instance_id, const std::string& chat_id,
                         const std::string& text, const std::optional<std::string>& reply_to);

// The same, knowing the chat type the message came from ("group", "p2p"; empty when unknown), so that a
// platform whose group and user ids can coincide answers in the right kind of chat.
Status dispatch_outbound_typed(const OutboundContext& context, const std::string& instance_id,
                               const std::string& chat_id, const std::string& chat_type, const std::string& text,
                               const std::optional<std::string>& reply_to);

// Sends a picker built for the instance's kind (fits SendMenuFn): a Feishu or Lark card, a DingTalk
// action card, a Telegram inline keyboard, else its title and JSON as text.
Status send_menu(const OutboundContext& context, const std::string& instance_id, const std::string& chat_id,
                 const Json& menu, const std::optional<std::string>& reply_to);

// The link a DingTalk action-card button opens: the client sends `action_id` into the chat.
std::string dingtalk_action_url(const std::string& action_id);

}  // namespace morvet
