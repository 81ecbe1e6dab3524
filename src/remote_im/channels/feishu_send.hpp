// The Feishu and Lark open platform: its host, the tenant access token, and text, card and post sends.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

using FeishuSettings = std::map<std::string, std::string>;

// The open-platform host: the option `domain` without its scheme, else Lark's host for kind "lark" and
// Feishu's for every other kind.
std::string feishu_open_domain(std::string_view kind, const Json& options);
// The base URL requests go to ("https://" and the host; the endpoint table's base without `domain`).
std::string feishu_open_base(std::string_view kind, const Json& options);

// Exchanges app_id and app_secret for a tenant access token (one request, nothing cached).
Result<std::string> feishu_tenant_access_token(std::string_view kind, const FeishuSettings& secrets, const Json& options);

// "open_id", "app_id" or "chat_id", by the receiving id's prefix.
std::string feishu_receive_id_type(std::string_view receive_id);

// Whether a reply carries Markdown, how many tables it holds, and its text as the card shows it.
bool feishu_looks_like_markdown(std::string_view text);
size_t feishu_table_count(std::string_view text);
std::string feishu_card_markdown(std::string_view text);

// Sends a reply as text, a Markdown card or (past five tables) a post; threaded under `reply_to` when
// given, else created in the chat. A refused card is sent again as plain text.
Status feishu_send_text(std::string_view kind, const FeishuSettings& secrets, const Json& options,
                        const std::string& receive_id, const std::string& text, const std::optional<std::string>& reply_to);

// Sends an interactive card (the menus): reply first when `reply_to` is given, then create.
Status feishu_send_card(std::string_view kind, const FeishuSettings& secrets, const Json& options,
                        const std::string& receive_id, const Json& card, const std::optional<std::string>& reply_to);

}  // namespace morvet
