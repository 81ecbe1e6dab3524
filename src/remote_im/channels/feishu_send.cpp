// Feishu and Lark host choice, tenant tokens and message requests.
#include "remote_im/channels/feishu_send.hpp"

#include "core/json_strict.hpp"
#include "core/text_util.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "remote_im/channels/http_calls.hpp"

namespace morvet {

namespace {

constexpr size_t kFeishuBodyChars = 200;

std::optional<std::string> feishu_setting(const FeishuSettings& secrets, const Json& options, const std::string& key) {
  if (auto it = secrets.find(key); it != secrets.end()) {
    const auto v = trim_unicode(it->second);
    if (!v.empty()) return std::string(v);
  }
  if (options.is_object() && options.contains(key) && options[key].is_string()) {
    const auto v = trim_unicode(options[key].get_ref<const std::string&>());
    if (!v.empty()) return std::string(v);
  }
  return std::nullopt;
}

std::optional<std::string> domain_option(const Json& options) {
  if (!options.is_object() || !options.contains("domain") || !options["domain"].is_string()) return std::nullopt;
  std::string_view d = trim_unicode(options["domain"].get_ref<const std::string&>());
  if (d.empty()) return std::nullopt;
  while (d.starts_with("https://")) d.remove_prefix(8);
  while (d.starts_with("http://")) d.remove_prefix(7);
  return std::string(d);
}

struct FeishuMessage {
  std::string msg_type;
  std::string content;  // serialised JSON
};

// One message: the reply request when `reply_to` is given (a refusal falls through), then create.
// The create's refusal comes back as the response; transport failures as errors.
Result<std::optional<HttpResponse>> post_message(HttpFetcher& client, const std::string& base, const std::string& token,
                                                 const std::string& receive_id, const FeishuMessage& m,
                                                 const std::optional<std::string>& reply_to) {
  const HttpHeaders auth{{"Authorization", "Bearer " + token}};
  if (reply_to && !reply_to->empty()) {
    auto r = im_post_json(client, base + "/open-apis/im/v1/messages/" + url_part(*reply_to) + "/reply", auth,
                          Json{{"content", m.content}, {"msg_type", m.msg_type}}, {token});
    if (!r) return fail(r.error());
    if (r->head.success()) return std::optional<HttpResponse>{};
  }
  auto r = im_post_json(client, base + "/open-apis/im/v1/messages?receive_id_type=" + feishu_receive_id_type(receive_id),
                        auth, Json{{"receive_id", receive_id}, {"msg_type", m.msg_type}, {"content", m.content}}, {token});
  if (!r) return fail(r.error());
  if (r->head.success()) return std::optional<HttpResponse>{};
  return std::optional<HttpResponse>{std::move(*r)};
}

Result<std::optional<HttpResponse>> send_with_fresh_token(std::string_view kind, const FeishuSettings& secrets,
                                                          const Json& options, const std::string& receive_id,
                                                          const FeishuMessage& m, const std::optional<std::string>& reply_to) {
  auto token = feishu_tenant_access_token(kind, secrets, options);
  if (!token) return fail(token.error());
  auto client = im_http_client();
  if (!client) return fail(client.error());
  return post_message(**client, feishu_open_base(kind, options), *token, receive_id, m, reply_to);
}

}  // namespace

std::string feishu_open_domain(std::string_view kind, const Json& options) {
  if (auto d = domain_option(options)) return *d;
  std::string base = im_endpoint(kind == "lark" ? "lark" : "feishu");
  if (const auto sep = base.find("://"); sep != std::string::npos) base.erase(0, sep + 3);
  return base;
}

std::string feishu_open_base(std::string_view kind, const Json& options) {
  if (auto d = domain_option(options)) return "https://" + *d;
  return im_endpoint(kind == "lark" ? "lark" : "feishu");
}

Result<std::string> feishu_tenant_access_token(std::string_view kind, const FeishuSettings& secrets, const Json& options) {
  auto app_id = feishu_setting(secrets, options, "app_id");
  if (!app_id) return fail("missing app_id");
  auto app_secret = feishu_setting(secrets, options, "app_secret");
  if (!app_secret) return fail("missing app_secret");
  auto client = im_http_client();
  if (!client) return fail(client.error());
  auto r = im_post_json(**client, feishu_open_base(kind, options) + "/open-apis/auth/v3/tenant_access_token/internal", {},
                        Json{{"app_id", *app_id}, {"app_secret", *app_secret}}, {*app_secret});
  if (!r) return fail(r.error());
  auto body = parse_json(r->body);
  if (!body) return fail(body.error());
  if (body->is_object() && body->contains("code") && (*body)["code"].is_number_integer() && (*body)["code"] == 0) {
    if (body->contains("tenant_access_token") && (*body)["tenant_access_token"].is_string()) {
      return (*body)["tenant_access_token"].get<std::string>();
    }
    return fail("no tenant_access_token");
  }
  std::string msg = "fail";
  if (body->is_object() && body->contains("msg") && (*body)["msg"].is_string()) msg = (*body)["msg"].get<std::string>();
  return fail("token: " + msg);
}

std::string feishu_receive_id_type(std::string_view id) {
  if (id.size() < 3) return "chat_id";
  if (id.starts_with("ou_") || id.starts_with("on_")) return "open_id";
  if (id.size() == 3) return "chat_id";
  if (id.starts_with("cli_")) return "app_id";
  return "chat_id";
}

bool feishu_looks_like_markdown(std::string_view text) {
  for (std::string_view marker : {"```", "**", "~~", "`", "\n- ", "\n* ", "\n1. ", "\n# ", "\n## ", "---", "| ", "](http"}) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = trim_unicode(text.substr(start, end - start));
    if (!line.empty() && (line.front() == '#' || line.front() == '>' || (line.front() == '|' && line.back() == '|'))) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

size_t feishu_table_count(std::string_view text) {
  size_t tables = 0;
  bool in_table = false;
  for (std::string_view raw : text_lines(text)) {
    const std::string_view line = trim_unicode(raw);
    const bool table_line = utf8_char_count(line) >= 2 && line.front() == '|' && line.back() == '|';
    if (table_line && !in_table) ++tables;
    in_table = table_line;
  }
  return tables;
}

std::string feishu_card_markdown(std::string_view text) {
  std::string unified;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unified.push_back(text[i]);
  }
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t end = unified.find('\n', start);
    std::string_view line = std::string_view(unified).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.starts_with("# ")) {
      out += "#### " + std::string(line.substr(2));
    } else if (line.starts_with("## ")) {
      out += "#### " + std::string(line.substr(3));
    } else {
      out += line;
    }
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

Status feishu_send_text(std::string_view kind, const FeishuSettings& secrets, const Json& options,
                        const std::string& receive_id, const std::string& text, const std::optional<std::string>& reply_to) {
  FeishuMessage m;
  if (!feishu_looks_like_markdown(text)) {
    m = {"text", compact_json(Json{{"text", text}})};
  } else if (feishu_table_count(text) > 5) {
    m = {"post", compact_json(Json{{"zh_cn", {{"content", Json::array({Json::array({{{"tag", "md"}, {"text", text}}})})}}}})};
  } else {
    Json card = {{"schema", "2.0"},
                 {"config", {{"wide_screen_mode", true}}},
                 {"body", {{"elements", Json::array({{{"tag", "markdown"}, {"content", feishu_card_markdown(text)}}})}}}};
    m = {"interactive", compact_json(card)};
  }
  auto sent = send_with_fresh_token(kind, secrets, options, receive_id, m, reply_to);
  if (!sent) return fail(sent.error());
  if (!*sent) return {};
  const std::string body = utf8_first_chars((*sent)->body, kFeishuBodyChars);
  if (m.msg_type != "interactive") return fail("feishu send HTTP " + im_status_text((*sent)->head.status) + ": " + body);
  // A refused card goes again as plain text, with a new token.
  const FeishuMessage plain{"text", compact_json(Json{{"text", text}})};
  auto retry = send_with_fresh_token(kind, secrets, options, receive_id, plain, reply_to);
  if (!retry) return fail(retry.error());
  if (!*retry) return {};
  return fail("feishu plain send: " + utf8_first_chars((*retry)->body, kFeishuBodyChars));
}

Status feishu_send_card(std::string_view kind, const FeishuSettings& secrets, const Json& options,
                        const std::string& receive_id, const Json& card, const std::optional<std::string>& reply_to) {
  auto sent = send_with_fresh_token(kind, secrets, options, receive_id, {"interactive", compact_json(card)}, reply_to);
  if (!sent) return fail(sent.error());
  if (!*sent) return {};
  return fail("feishu card: " + utf8_first_chars((*sent)->body, kFeishuBodyChars));
}

}  // namespace morvet
