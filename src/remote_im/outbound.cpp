// The outbound dispatcher and the menu sender.
#include "remote_im/outbound.hpp"

#include "core/form_decode.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "remote_im/channels/dingtalk_webhooks.hpp"
#include "remote_im/channels/feishu_send.hpp"
#include "remote_im/channels/http_calls.hpp"
#include "remote_im/channels/qqbot_token.hpp"
#include "remote_im/channels/senders.hpp"
#include "remote_im/channels/telegram_api.hpp"
#include "remote_im/channels/weixin_send.hpp"

namespace morvet {

namespace {

constexpr const char* kOutboundTarget = "morvet_gui_lib::remote_im::outbound";
constexpr size_t kMenuTextChars = 2000;

std::optional<OutboundCreds> creds_of(const OutboundContext& context, const std::string& instance_id) {
  auto it = context.find(instance_id);
  if (it == context.end()) return std::nullopt;
  return it->second;
}

// The kinds whose delivery rests on platform tokens and stored reply contexts.
Status send_through_platform_context(const OutboundCreds& creds, const std::string& chat_id, const std::string& text,
                                     const std::optional<std::string>& reply_to) {
  if (creds.channel == "feishu" || creds.channel == "lark") {
    return feishu_send_text(creds.channel, creds.config, creds.options, chat_id, text, reply_to);
  }
  if (creds.channel == "dingtalk") return dingtalk_send_text(creds.config, chat_id, text);
  if (creds.channel == "weixin") return send_weixin_text(creds.config, chat_id, text);
  if (creds.channel == "qqbot") return send_qqbot_text(creds.config, chat_id, text);
  return fail(creds.channel + ": sending is not supported");
}

std::string string_at(const Json& j, const char* pointer, const char* fallback) {
  const Json::json_pointer p(pointer);
  if (j.is_object() && j.contains(p) && j.at(p).is_string()) return j.at(p).get<std::string>();
  return fallback;
}

Status send_dingtalk_card(const OutboundCreds& creds, const std::string& chat_id, const Json& menu) {
  const auto id = creds.config.find("_instance_id");
  auto webhook = usable_dingtalk_session_webhook(id == creds.config.end() ? "" : id->second, chat_id);
  if (!webhook) webhook = setting_or(creds.config, "webhook", "robot_webhook");
  if (!webhook) return dingtalk_send_text(creds.config, chat_id, "[card]\n" + compact_json(menu));
  auto client = im_http_client();
  if (!client) return fail(client.error());
  std::string title = "Zivo Remote IM";
  if (menu.is_object() && menu.contains(Json::json_pointer("/header/title/text"))) {
    title = string_at(menu, "/header/title/text", "Zivo Remote IM");
  } else {
    title = string_at(menu, "/header/title/content", "Zivo Remote IM");
  }
  const std::string prompt = string_at(menu, "/contents/0/text", "Select:");
  Json buttons = Json::array();
  const Json::json_pointer actions_at("/contents/1/actions");
  if (menu.is_object() && menu.contains(actions_at) && menu.at(actions_at).is_array()) {
    for (const Json& action : menu.at(actions_at)) {
      const std::string label = action.is_object() && action.contains("title") && action["title"].is_string()
                                    ? action["title"].get<std::string>()
                                    : "\xC2\xB7";
      const std::string id = action.is_object() && action.contains("actionId") && action["actionId"].is_string()
                                 ? action["actionId"].get<std::string>()
                                 : "";
      buttons.push_back({{"title", label}, {"actionURL", dingtalk_action_url(id)}});
    }
  }
  Json card{{"msgtype", "actionCard"},
            {"actionCard", {{"title", title}, {"text", prompt}, {"btns", buttons}, {"btnOrientation", "0"}}}};
  auto r = im_post_json(**client, *webhook, {}, card, {*webhook});
  if (!r) return fail(r.error());
  if (r->head.success()) return {};
  return dingtalk_send_text(creds.config, chat_id, prompt);
}

Status send_telegram_menu(const OutboundCreds& creds, const std::string& chat_id, const Json& menu) {
  auto token = lookup_bot_token(creds.config);
  if (!token) return fail(token.error());
  Json body{{"chat_id", chat_id}, {"text", string_at(menu, "/text", "Select:")}};
  if (menu.is_object() && menu.contains("reply_markup")) {
    body["reply_markup"] = menu["reply_markup"];
  } else {
    body["reply_markup"] = {{"inline_keyboard", Json::array()}};
  }
  return telegram_send_markdown(*token, "sendMessage", std::move(body));
}

// Kinds whose platform takes no replies from a bot: the generic channel and "wps-agentspace", which only
// receive. The warning's text is the one the log readers look for; the reply is reported as failed, so
// the caller knows it went nowhere.
Status drop_undeliverable_reply(const std::string& kind) {
  log_emit(LogLevel::Warn, kOutboundTarget, "outbound reply not implemented; dropping", {{"channel", kind}});
  return fail("no reply delivery for channel kind " + kind);
}

}  // namespace

std::string dingtalk_action_url(const std::string& action_id) {
  return "dtmd://dingtalkclient/sendMessage?content=" + percent_encode_component(action_id);
}

Status dispatch_outbound_typed(const OutboundContext& context, const std::string& instance_id,
                               const std::string& chat_id, const std::string& chat_type, const std::string& text,
                               const std::optional<std::string>& reply_to) {
  auto creds = creds_of(context, instance_id);
  if (!creds) return fail("no outbound creds for " + instance_id);
  const std::string& kind = creds->channel;
  const SenderSettings& s = creds->config;
  if (kind == "telegram") return send_telegram_text(s, chat_id, text);
  if (kind == "discord") return send_discord_text(s, chat_id, text);
  if (kind == "slack") return send_slack_text(s, chat_id, text);
  if (kind == "wecom") return send_wecom_text(s, chat_id, text);
  if (kind == "qq") {
    return send_qq_text(s, chat_id, text, chat_type.empty() ? std::nullopt : std::optional<std::string>(chat_type));
  }
  if (kind == "matrix") return send_matrix_text(s, chat_id, text);
  if (kind == "line") return send_line_text(s, chat_id, text);
  if (kind == "weibo") return send_weibo_text(s, chat_id, text);
  if (kind == "wps-xiezuo") return send_wps_text(s, chat_id, text);
  if (kind == "feishu" || kind == "lark" || kind == "dingtalk" || kind == "weixin" || kind == "qqbot") {
    return send_through_platform_context(*creds, chat_id, text, reply_to);
  }
  return drop_undeliverable_reply(kind);
}

Status dispatch_outbound(const OutboundContext& context, const std::string& instance_id, const std::string& chat_id,
                         const std::string& text, const std::optional<std::string>& reply_to) {
  return dispatch_outbound_typed(context, instance_id, chat_id, "", text, reply_to);
}

Status send_menu(const OutboundContext& context, const std::string& instance_id, const std::string& chat_id,
                 const Json& menu, const std::optional<std::string>& reply_to) {
  auto creds = creds_of(context, instance_id);
  if (!creds) return fail("no outbound creds for " + instance_id);
  const std::string& kind = creds->channel;
  if (kind == "feishu" || kind == "lark") return feishu_send_card(kind, creds->config, creds->options, chat_id, menu, reply_to);
  if (kind == "dingtalk") return send_dingtalk_card(*creds, chat_id, menu);
  if (kind == "telegram") return send_telegram_menu(*creds, chat_id, menu);
  const std::string text = string_at(menu, "/header/title/content", "Select:") + "\n" + compact_json(menu);
  return dispatch_outbound(context, instance_id, chat_id, utf8_first_chars(text, kMenuTextChars), reply_to);
}

}  // namespace morvet
