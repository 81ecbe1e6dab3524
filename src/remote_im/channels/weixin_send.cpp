// The Weixin sendmessage call.
#include "remote_im/channels/weixin_send.hpp"

#include "core/ids.hpp"
#include "core/json_members.hpp"
#include "core/json_path.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "remote_im/channels/token_client.hpp"
#include "remote_im/channels/weixin_context.hpp"
#include "remote_im/channels/weixin_ilink.hpp"

namespace morvet {

namespace {

constexpr const char* kWeixinSendTarget = "morvet_gui_lib::remote_im::channels::weixin";
constexpr size_t kWeixinSendBodyChars = 200;

std::string weixin_setting(const std::map<std::string, std::string>& settings, const char* key) {
  auto it = settings.find(key);
  return it == settings.end() ? std::string() : it->second;
}

}  // namespace

Status send_weixin_text(const std::map<std::string, std::string>& settings, const std::string& chat_id,
                        const std::string& text) {
  const std::string token = weixin_setting(settings, "token");
  if (token.empty()) return fail("weixin: missing token");
  std::string base = weixin_setting(settings, "base_url");
  if (base.empty()) base = im_endpoint("weixin");
  base = trim_trailing_slashes(base);
  const std::string instance_id = weixin_setting(settings, "_instance_id");
  const std::string peer(trim_unicode(chat_id));
  if (instance_id.empty()) {
    log_emit(LogLevel::Error, kWeixinSendTarget,
             "weixin send: missing _instance_id in secrets — context_token lookup will fail");
  }
  auto context_token = lookup_context_token(instance_id, peer);
  if (!context_token) {
    return fail("weixin: missing context_token for peer " + peer + " (instance=" + instance_id +
                ") — 请先用该微信账号给机器人发一条消息");
  }
  auto client = im_token_http_client();
  if (!client) return fail(client.error());
  const Json body{
      {"msg",
       {{"from_user_id", ""},
        {"to_user_id", peer},
        {"client_id", "zivo-" + make_uuid_v4()},
        {"message_type", 2},
        {"message_state", 2},
        {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", text}}}}})},
        {"context_token", *context_token}}},
      {"base_info", {{"channel_version", kWeixinChannelVersion}}}};
  HttpHeaders headers{{"Authorization", "Bearer " + token}, {"AuthorizationType", "ilink_bot_token"}};
  const std::string route_tag = weixin_setting(settings, "route_tag");
  if (!route_tag.empty()) headers.emplace_back("SKRouteTag", route_tag);
  auto r = im_post_json(**client, base + "/ilink/bot/sendmessage", headers, body, {token});
  if (!r) return fail(r.error());
  const std::string reply_text = r->body_error ? std::string() : r->body;
  const std::string head = scrub_secrets(utf8_first_chars(reply_text, kWeixinSendBodyChars), {token});
  if (!r->head.success()) {
    log_emit(LogLevel::Error, kWeixinSendTarget, "weixin send HTTP error",
             {{"status", std::to_string(r->head.status)}, {"body", head}, {"peer", peer}});
    return fail("weixin send HTTP " + im_status_text(r->head.status) + ": " + head);
  }
  auto parsed = parse_json(reply_text);
  if (parsed) {
    if (auto ret = json_i64(json_member(*parsed, "ret")); ret && *ret != 0) {
      log_emit(LogLevel::Error, kWeixinSendTarget, "weixin send ret!=0",
               {{"ret", std::to_string(*ret)}, {"body", head}, {"peer", peer}});
      const auto errmsg = json_string_member(*parsed, "errmsg");
      return fail("weixin send ret=" + std::to_string(*ret) + ": " +
                  scrub_secrets(errmsg ? *errmsg : reply_text, {token}));
    }
  }
  log_emit(LogLevel::Info, kWeixinSendTarget, "weixin send ok", {{"peer", peer}, {"len", std::to_string(text.size())}});
  return {};
}

}  // namespace morvet
