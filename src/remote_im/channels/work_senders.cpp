// The WeCom, OneBot (QQ), Weibo and WPS reply senders.
#include "remote_im/channels/work_senders.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "remote_im/channels/http_calls.hpp"
#include "remote_im/channels/text_split.hpp"

namespace morvet {

namespace {

constexpr const char* kWpsTarget = "morvet_gui_lib::remote_im::channels::wps_xiezuo";

std::optional<int64_t> parse_i64(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

Result<std::string> access_token_of(const HttpResponse& r) {
  auto body = parse_json(r.body);
  if (!body) return fail(body.error());
  if (!body->is_object() || !body->contains("access_token") || !(*body)["access_token"].is_string()) {
    return fail("no access_token");
  }
  return (*body)["access_token"].get<std::string>();
}

}  // namespace

Status send_wecom_text(const SenderSettings& s, const std::string& chat_id, const std::string& text) {
  const auto parts = split_message_text(text, kWecomTextLimitBytes, TextUnit::Bytes);
  if (auto webhook = setting_or(s, "webhook")) {
    auto client = im_http_client();
    if (!client) return fail(client.error());
    for (const auto& part : parts) {
      auto r = im_post_json(**client, *webhook, {}, Json{{"msgtype", "text"}, {"text", {{"content", part}}}}, {*webhook});
      if (!r) return fail(r.error());
      if (!r->head.success()) return fail("wecom webhook: " + im_status_text(r->head.status));
    }
    return {};
  }
  auto corp_id = setting_or(s, "corp_id");
  auto corp_secret = setting_or(s, "corp_secret");
  // Nothing to send with is a failed send, so that the caller's fallback runs.
  if (!corp_id || !corp_secret) return fail("wecom: no webhook and no corp_id/corp_secret to send with");
  auto client = im_http_client();
  if (!client) return fail(client.error());
  const std::string api = im_endpoint("wecom");
  auto tr = im_get(**client, api + "/cgi-bin/gettoken?corpid=" + url_part(*corp_id) + "&corpsecret=" + url_part(*corp_secret),
                   {}, {*corp_secret});
  if (!tr) return fail(tr.error());
  auto token = access_token_of(*tr);
  if (!token) return fail(token.error());
  const int64_t agent = parse_i64(setting_or(s, "agent_id").value_or("0")).value_or(0);
  for (const auto& part : parts) {
    Json body{{"touser", chat_id}, {"msgtype", "text"}, {"agentid", agent}, {"text", {{"content", part}}}};
    auto r = im_post_json(**client, api + "/cgi-bin/message/send?access_token=" + url_part(*token), {}, body,
                          {*token, *corp_secret});
    if (!r) return fail(r.error());
    if (!r->head.success()) return fail("wecom send: " + im_status_text(r->head.status));
  }
  return {};
}

Status send_qq_text(const SenderSettings& s, const std::string& chat_id, const std::string& text,
                    const std::optional<std::string>& chat_type) {
  auto base = setting_or(s, "http_url", "api_base");
  if (!base) {
    if (auto ws = setting_or(s, "ws_url")) {
      std::string b = *ws;
      replace_all(b, "ws://", "http://");
      replace_all(b, "wss://", "https://");
      base = b;
    }
  }
  if (!base) return fail("qq: missing http_url for send");
  const std::string root = trim_trailing_slashes(*base);
  const std::string token = setting_or(s, "token").value_or("");
  auto client = im_http_client();
  if (!client) return fail(client.error());
  const auto id = parse_i64(chat_id);
  const Json id_value = id ? Json(*id) : Json(nullptr);
  const Json body{{"group_id", id_value}, {"user_id", id_value}, {"message", text}};
  HttpHeaders headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  // A reply goes back the way the message came: a user whose number is also a group's is answered
  // privately when the message was private.
  std::vector<std::string> actions;
  if (!chat_type || chat_type->empty()) {
    actions = {"send_group_msg", "send_private_msg"};
  } else if (*chat_type == "group") {
    actions = {"send_group_msg"};
  } else {
    actions = {"send_private_msg"};
  }
  std::string last_error;
  for (const auto& action : actions) {
    auto r = im_post_json(**client, root + "/" + action, headers, body, {token});
    if (r && r->head.success()) return {};
    last_error = r ? im_status_text(r->head.status) : r.error();
  }
  return fail("qq send: " + last_error);
}

Status send_weibo_text(const SenderSettings& s, const std::string& chat_id, const std::string& text) {
  auto token = setting_or(s, "access_token", "token");
  if (!token) return fail("missing access_token");
  auto client = im_http_client();
  if (!client) return fail(client.error());
  auto r = im_post_form(**client, im_endpoint("weibo") + "/2/direct_messages/new.json",
                        {{"access_token", *token}, {"uid", chat_id}, {"text", text}}, {*token});
  if (!r) return fail(r.error());
  if (!r->head.success()) return fail("weibo send: " + im_status_text(r->head.status));
  return {};
}

Status send_wps_text(const SenderSettings& s, const std::string& chat_id, const std::string& text) {
  auto app_id = setting_or(s, "app_id");
  if (!app_id) return fail("missing app_id");
  auto app_secret = setting_or(s, "app_secret");
  if (!app_secret) return fail("missing app_secret");
  const std::string base = trim_trailing_slashes(setting_or(s, "base_url").value_or(im_endpoint("wps")));
  auto client = im_http_client();
  if (!client) return fail(client.error());
  auto tr = im_post_form(**client, base + "/oauth2/token",
                         {{"grant_type", "client_credentials"}, {"client_id", *app_id}, {"client_secret", *app_secret}},
                         {*app_secret});
  if (!tr) return fail(tr.error());
  auto token = access_token_of(*tr);
  if (!token) return fail(token.error());
  Json body{{"app_id", *app_id}, {"to_user", chat_id}, {"msg_type", "text"}, {"content", {{"text", text}}}};
  auto r = im_post_json(**client, base + "/kopen/woa/v1/messages/send", {{"Authorization", "Bearer " + *token}}, body,
                        {*token, *app_secret});
  if (!r) return fail(r.error());
  if (!r->head.success()) {
    const std::string status = im_status_text(r->head.status);
    log::warn(kWpsTarget, "wps send status {}", status);
    return fail("wps send: " + status);
  }
  return {};
}

}  // namespace morvet
