// The Telegram, Slack, Discord, Feishu/Lark and QQ Bot credential probes.
#include "remote_im/credential_probes.hpp"

#include "core/json_members.hpp"
#include "core/json_strict.hpp"
#include "core/text_util.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "remote_im/channels/http_calls.hpp"
#include "remote_im/channels/telegram_api.hpp"

namespace morvet {

namespace {

ConnectionTestResult cp_ok(std::string message) { return {true, std::move(message), false}; }
ConnectionTestResult cp_no(std::string message) { return {false, std::move(message), false}; }

Result<std::unique_ptr<HttpFetcher>> cp_client(const ProbeNetwork& net) {
  return net.clients(probe_client_options(net));
}

bool cp_true(const Json& j, const char* key) {
  const Json* v = json_member(j, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

bool cp_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

HttpClientOptions probe_client_options(const ProbeNetwork& net) {
  HttpClientOptions o;
  o.total_timeout = net.request_timeout;
  o.connect_timeout = std::min(o.connect_timeout, net.request_timeout);
  // The endpoint table holds https bases, and plain http only for local test servers.
  o.protocols = "http,https";
  return o;
}

Result<ConnectionTestResult> probe_telegram(const OptionMap& map, const ProbeNetwork& net) {
  const std::string token = first_nonempty_option(map, {"bot_token", "token"});
  if (token.empty()) return cp_no("missing_token");
  auto client = cp_client(net);
  if (!client) return fail(client.error());
  auto r = im_get(**client, telegram_method_url(token, "getMe"), {}, {token});
  if (!r) return cp_no(r.error());
  auto body = parse_json(r->body);
  if (!body) return cp_no("getMe_failed");
  if (!cp_true(*body, "ok")) return cp_no(json_string_member(*body, "description").value_or("getMe_failed"));
  std::string message = "ok";
  if (auto result = body->find("result"); result != body->end()) {
    if (auto name = json_string_member(*result, "username")) message = *name;
  }
  if (auto menu = telegram_set_my_commands(**client, token); menu) {
    message += " · commands_menu=ok";
  } else {
    message += " (commands_menu: " + menu.error() + ")";
  }
  return cp_ok(std::move(message));
}

Result<ConnectionTestResult> probe_slack(const OptionMap& map, const ProbeNetwork& net) {
  const std::string token = first_nonempty_option(map, {"token", "bot_token"});
  if (token.empty()) return cp_no("missing_bot_token");
  auto client = cp_client(net);
  if (!client) return fail(client.error());
  auto r = im_post(**client, im_endpoint("slack") + "/api/auth.test", {{"Authorization", "Bearer " + token}}, "",
                   {token});
  if (!r) return cp_no(r.error());
  auto body = parse_json(r->body);
  if (!body) return cp_no("auth_test_failed");
  if (cp_true(*body, "ok")) return cp_ok(json_string_member(*body, "user").value_or("ok"));
  return cp_no(json_string_member(*body, "error").value_or("auth_test_failed"));
}

Result<ConnectionTestResult> probe_discord(const OptionMap& map, const ProbeNetwork& net) {
  const std::string token = first_nonempty_option(map, {"token"});
  if (token.empty()) return cp_no("missing_token");
  auto client = cp_client(net);
  if (!client) return fail(client.error());
  auto r = im_get(**client, im_endpoint("discord") + "/api/v10/users/@me", {{"Authorization", "Bot " + token}}, {token});
  if (!r) return cp_no(r.error());
  if (r->head.success()) return cp_ok("discord_bot_ok");
  return cp_no("http_" + std::to_string(r->head.status));
}

std::vector<std::string> feishu_probe_bases(std::string_view kind, const Json& stored_options) {
  std::optional<std::string> chosen;
  if (auto domain = json_string_member(stored_options, "domain"); domain && !domain->empty() && *domain != "custom") {
    chosen = *domain;
  } else if (auto custom = json_string_member(stored_options, "custom_domain"); custom && !custom->empty()) {
    chosen = *custom;
  }
  const std::string lark = im_endpoint("lark");
  if (chosen) return {trim_trailing_slashes("https://" + *chosen)};
  if (kind == "lark") return {lark};
  std::vector<std::string> bases{im_endpoint("feishu")};
  if (bases.front() != lark) bases.push_back(lark);
  return bases;
}

Result<ConnectionTestResult> probe_feishu(const OptionMap& map, const Json& stored_options, std::string_view kind,
                                          const ProbeNetwork& net) {
  const std::string app_id = first_nonempty_option(map, {"app_id", "appId"});
  const std::string secret = first_nonempty_option(map, {"app_secret", "appSecret"});
  if (app_id.empty() || secret.empty()) {
    return cp_no(std::string("missing_app_id_or_secret (app_id=") + (app_id.empty() ? "empty" : "ok") +
                 ", app_secret=" + (secret.empty() ? "empty" : "ok") + ")");
  }
  auto client = cp_client(net);
  if (!client) return fail(client.error());
  std::string last = "token_failed";
  for (const auto& base : feishu_probe_bases(kind, stored_options)) {
    auto r = im_post_json(**client, base + "/open-apis/auth/v3/tenant_access_token/internal", {},
                          Json{{"app_id", app_id}, {"app_secret", secret}}, {secret});
    if (!r) {
      last = r.error();
      continue;
    }
    auto body = parse_json(r->body);
    if (!body) {
      last = "token_failed";
      continue;
    }
    if (body->is_object()) {
      auto code = body->find("code");
      if (code != body->end() && code->is_number_integer() && code->get<int64_t>() == 0 &&
          body->contains("tenant_access_token")) {
        return cp_ok("tenant_token_ok:" + base);
      }
    }
    last = json_string_member(*body, "msg").value_or("token_failed");
  }
  return cp_no(last);
}

Result<ConnectionTestResult> probe_qqbot(const OptionMap& map, const ProbeNetwork& net) {
  const std::string app_id = first_nonempty_option(map, {"app_id", "appId"});
  const std::string secret = first_nonempty_option(map, {"app_secret", "appSecret", "client_secret"});
  if (app_id.empty()) return cp_no(secret.empty() ? "missing_qqbot_credentials" : "missing_qqbot_app_id");
  const std::string_view id = trim_unicode(app_id);
  bool good = id.size() >= 3 && id.size() <= 64 && cp_alnum(id[0]);
  for (char c : id) good = good && (cp_alnum(c) || c == '-' || c == '_');
  if (!good) return cp_no("invalid_qqbot_app_id_format");
  if (secret.empty()) return cp_no("missing_qqbot_app_secret");
  auto client = cp_client(net);
  if (!client) return fail(client.error());
  auto r = im_post_json(**client, im_endpoint("qqbot_token") + "/app/getAppAccessToken", {},
                        Json{{"appId", app_id}, {"clientSecret", secret}}, {secret});
  if (!r) return cp_no("qqbot_token_network: " + r.error());
  const std::string http = "qqbot_token_http_" + std::to_string(r->head.status);
  auto body = parse_json(r->body);
  if (!body) return cp_no(http);
  if (json_string_member(*body, "access_token")) return cp_ok("qqbot_access_token_ok");
  // The first of these present decides, a non-string one giving the status text.
  const Json* said = json_first_member(*body, {"message", "msg", "error"});
  return cp_no(said != nullptr && said->is_string() ? said->get<std::string>() : http);
}

}  // namespace morvet
