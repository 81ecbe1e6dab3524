// The Telegram, Discord, Slack, Matrix and LINE reply senders.
#include "remote_im/channels/chat_senders.hpp"

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/json_strict.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "remote_im/channels/http_calls.hpp"
#include "remote_im/channels/telegram_api.hpp"
#include "remote_im/channels/text_split.hpp"

namespace morvet {

std::optional<std::string> setting_or(const SenderSettings& settings, const char* key, const char* fallback) {
  if (auto it = settings.find(key); it != settings.end()) return it->second;
  if (fallback != nullptr) {
    if (auto it = settings.find(fallback); it != settings.end()) return it->second;
  }
  return std::nullopt;
}

Result<std::string> lookup_bot_token(const SenderSettings& secrets) {
  auto token = setting_or(secrets, "bot_token", "token");
  if (!token || token->empty()) return fail("missing bot_token");
  return *token;
}

Status send_telegram_text(const SenderSettings& s, const std::string& chat_id, const std::string& text) {
  auto token = lookup_bot_token(s);
  if (!token) return fail(token.error());
  return telegram_send_markdown(*token, "sendMessage", Json{{"chat_id", chat_id}, {"text", text}});
}

Status send_discord_text(const SenderSettings& s, const std::string& chat_id, const std::string& text) {
  auto token = setting_or(s, "bot_token", "token");
  if (!token) return fail("missing bot_token");
  auto client = im_http_client();
  if (!client) return fail(client.error());
  const std::string url = im_endpoint("discord") + "/api/v10/channels/" + url_part(chat_id) + "/messages";
  for (const auto& part : split_message_text(text, kDiscordTextLimit, TextUnit::CodePoints)) {
    auto r = im_post_json(**client, url, {{"Authorization", "Bot " + *token}}, Json{{"content", part}}, {*token});
    if (!r) return fail(r.error());
    if (!r->head.success()) return fail("discord send: " + im_status_text(r->head.status));
  }
  return {};
}

Status send_slack_text(const SenderSettings& s, const std::string& chat_id, const std::string& text) {
  auto token = setting_or(s, "bot_token", "token");
  if (!token) return fail("missing bot_token");
  auto client = im_http_client();
  if (!client) return fail(client.error());
  const std::string url = im_endpoint("slack") + "/api/chat.postMessage";
  for (const auto& part : split_message_text(text, kSlackTextLimit, TextUnit::CodePoints)) {
    auto r = im_post_json(**client, url, {{"Authorization", "Bearer " + *token}},
                          Json{{"channel", chat_id}, {"text", part}}, {*token});
    if (!r) return fail(r.error());
    auto body = parse_json(r->body);
    if (!body) return fail(body.error());
    if (body->is_object() && body->contains("ok") && (*body)["ok"] == true) continue;
    std::string why = "fail";
    if (body->is_object() && body->contains("error") && (*body)["error"].is_string()) why = (*body)["error"].get<std::string>();
    return fail("slack post: " + why);
  }
  return {};
}

Status send_matrix_text(const SenderSettings& s, const std::string& chat_id, const std::string& text) {
  auto homeserver = setting_or(s, "homeserver");
  if (!homeserver) return fail("missing homeserver");
  auto token = setting_or(s, "access_token");
  if (!token) return fail("missing access_token");
  auto client = im_http_client();
  if (!client) return fail(client.error());
  const std::string url = trim_trailing_slashes(*homeserver) + "/_matrix/client/v3/rooms/" + url_part(chat_id) +
                          "/send/m.room.message/" + make_uuid_v4() + "?access_token=" + url_part(*token);
  auto r = im_put_json(**client, url, {}, Json{{"msgtype", "m.text"}, {"body", text}}, {*token});
  if (!r) return fail(r.error());
  if (!r->head.success()) return fail("matrix send: " + im_status_text(r->head.status));
  return {};
}

Status send_line_text(const SenderSettings& s, const std::string& chat_id, const std::string& text) {
  auto token = setting_or(s, "channel_access_token");
  if (!token) return fail("missing channel_access_token");
  auto client = im_http_client();
  if (!client) return fail(client.error());
  const std::string url = im_endpoint("line") + "/v2/bot/message/push";
  for (const auto& part : split_message_text(text, kLineTextLimit, TextUnit::Utf16)) {
    Json body{{"to", chat_id}, {"messages", Json::array({Json{{"type", "text"}, {"text", part}}})}};
    auto r = im_post_json(**client, url, {{"Authorization", "Bearer " + *token}}, body, {*token});
    if (!r) return fail(r.error());
    if (!r->head.success()) return fail(scrub_secrets("line push failed: " + r->body, {*token}));
  }
  return {};
}

}  // namespace morvet
