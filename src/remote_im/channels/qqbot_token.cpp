// The getAppAccessToken call and the QQ Bot message sends.
#include "remote_im/channels/qqbot_token.hpp"

#include "core/json_members.hpp"
#include "core/json_strict.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "remote_im/channels/token_client.hpp"

namespace morvet {

Result<std::string> qqbot_access_token(const std::string& app_id, const std::string& client_secret) {
  auto client = im_token_http_client();
  if (!client) return fail(client.error());
  auto r = im_post_json(**client, im_endpoint("qqbot_token") + "/app/getAppAccessToken", {},
                        Json{{"appId", app_id}, {"clientSecret", client_secret}}, {client_secret});
  if (!r) return fail(r.error());
  auto parsed = parse_json(r->body);
  if (!parsed) return fail(parsed.error());
  if (auto token = json_string_member(*parsed, "access_token")) return std::move(*token);
  return fail(scrub_secrets("qqbot token: " + compact_json(*parsed), {client_secret}));
}

Status send_qqbot_text(const std::map<std::string, std::string>& settings, const std::string& chat_id,
                       const std::string& text) {
  const auto app_id = settings.find("app_id");
  if (app_id == settings.end()) return fail("missing app_id");
  const auto app_secret = settings.find("app_secret");
  if (app_secret == settings.end()) return fail("missing app_secret");
  auto token = qqbot_access_token(app_id->second, app_secret->second);
  if (!token) return fail(token.error());
  auto client = im_token_http_client();
  if (!client) return fail(client.error());
  const Json body{{"content", text}, {"msg_type", 0}};
  const HttpHeaders headers{{"Authorization", "QQBot " + *token}};
  const std::vector<std::string> secrets{*token, app_secret->second};
  const std::string api = im_endpoint("qqbot");
  // A chat id names a user or a group; the platform refuses the kind it is not.
  auto user = im_post_json(**client, api + "/v2/users/" + url_part(chat_id) + "/messages", headers, body, secrets);
  if (!user) return fail(user.error());
  if (user->head.success()) return {};
  auto group = im_post_json(**client, api + "/v2/groups/" + url_part(chat_id) + "/messages", headers, body, secrets);
  if (!group) return fail(group.error());
  if (group->head.success()) return {};
  return fail("qqbot send: " + im_status_text(group->head.status));
}

}  // namespace morvet
