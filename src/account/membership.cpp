// The membership client and session: addresses, auth/me, logout, the session file and the write-through
// into the agent CLI's auth.json copies and its JSON configuration.
#include "account/membership.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "account/token_client.hpp"
#include "app_config/service_hosts.hpp"
#include "core/file_io.hpp"
#include "core/json_members.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/secret_mask.hpp"
#include "core/store_lock.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "net/status_text.hpp"
#include "providers/agent_auth.hpp"

namespace morvet {

namespace {
constexpr const char* kMembershipLog = "morvet_gui_lib::membership";
constexpr const char* kMembershipUserAgent = "MorvetGUI/0.1 (desktop; membership)";

// `key` at the top level when present (whatever it holds), else inside an `account` object.
const Json* top_or_account(const Json& reply, const char* key) {
  if (auto it = reply.find(key); it != reply.end()) return &*it;
  if (auto acc = reply.find("account"); acc != reply.end() && acc->is_object()) {
    if (auto it = acc->find(key); it != acc->end()) return &*it;
  }
  return nullptr;
}

int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The agent configuration file: the first regular one of the three, else <cli home>/.morvet.json.
fs::path membership_config_path() {
  const fs::path cli = cli_home_dir();
  for (const fs::path& p : {cli / ".morvet.json", user_home_dir() / ".morvet.json", cli / "settings.json"}) {
    if (is_regular_file_path(p)) return p;
  }
  return cli / ".morvet.json";
}

SortedJson agent_login_document(const MembershipSession& s) {
  const std::string base = membership_api_base();
  SortedJson entry = SortedJson::object();
  entry["access_token"] = s.sessionToken;
  entry["api_base_url"] = s.apiBaseUrl;
  entry["auth_mode"] = "membership";
  entry["client"] = s.client;
  entry["display_name"] = json_or_null<SortedJson>(s.name);
  entry["email"] = json_or_null<SortedJson>(s.email);
  entry["first_name"] = json_or_null<SortedJson>(s.name);
  entry["key"] = s.sessionToken;
  entry["last_name"] = "";
  entry["logged_in_at"] = s.loggedInAt;
  entry["oidc_issuer"] = base;
  entry["plan_id"] = json_or_null<SortedJson>(s.planId);
  entry["plan_title"] = json_or_null<SortedJson>(s.planTitle);
  entry["principal_type"] = "user";
  entry["user_id"] = s.userId;
  SortedJson doc = SortedJson::object();
  doc[fmt::format("{}::{}", base, kMembershipClient)] = std::move(entry);
  return doc;
}

bool is_cloud_profile(const SortedJson& v) {
  return v.is_object() && v.contains("id") && v["id"].is_string() && v["id"].get<std::string>() == kMembershipProfileId;
}

void update_membership_config(const MembershipSession& s) {
  const fs::path path = membership_config_path();
  SortedJson doc = SortedJson::object();
  if (is_regular_file_path(path)) {
    auto text = read_whole_file(path, kSettingsFileCap);
    if (!text) return;
    SortedJson parsed = parse_json_or_discarded<SortedJson>(*text);
    if (parsed.is_discarded()) {
      // The user's own settings are kept aside rather than lost under three keys.
      const fs::path aside = path.string() + ".corrupt";
      if (auto st = replace_whole_file(aside, *text, 0600); !st) return;
      log::warn(kMembershipLog, "membership: unparsable {} kept as {}", path.string(), aside.string());
    } else if (parsed.is_object()) {
      doc = std::move(parsed);
    }
  }
  if (!doc.contains("morvetProviderProfiles")) doc["morvetProviderProfiles"] = SortedJson::array();
  if (auto& list = doc["morvetProviderProfiles"]; list.is_array()) {
    SortedJson kept = SortedJson::array();
    for (auto& v : list) {
      if (!is_cloud_profile(v)) kept.push_back(std::move(v));
    }
    kept.push_back(SortedJson{{"id", kMembershipProfileId},
                              {"name", "Morvet Cloud"},
                              {"providerId", "custom"},
                              {"modelMode", "openai_native"},
                              {"baseUrl", membership_fixed_api_url()},
                              {"authType", "auth_token"},
                              {"credential", s.sessionToken},
                              {"apiDialectMode", "openai_responses"},
                              {"updatedAt", unix_millis_now()},
                              {"provenance", SortedJson{{"kind", "morvet_gui"}}}});
    list = std::move(kept);
  }
  doc["morvetActiveProviderProfileId"] = kMembershipProfileId;
  doc["morvetMembership"] = SortedJson{{"userId", s.userId},
                                       {"email", json_or_null<SortedJson>(s.email)},
                                       {"name", json_or_null<SortedJson>(s.name)},
                                       {"planId", json_or_null<SortedJson>(s.planId)},
                                       {"loggedInAt", s.loggedInAt},
                                       {"apiBaseUrl", s.apiBaseUrl},
                                       {"client", s.client}};
  if (write_private_file(path, doc.dump(2))) log::info(kMembershipLog, "membership: synced CLI config {}", path.string());
}

void remove_regular(const fs::path& p) {
  std::error_code ec;
  if (is_regular_file_path(p)) fs::remove(p, ec);
}

}  // namespace

std::string membership_api_base() { return service_base_url(kMembershipApiService); }

std::string membership_web_origin() { return service_base_url(kMembershipWebService); }

std::string membership_fixed_api_url() { return std::string(kMakerApiOrigin) + "/api/membership/v1"; }

Result<std::unique_ptr<HttpFetcher>> membership_http_client() {
  return token_http_client(kMembershipUserAgent, std::chrono::seconds(30));
}

std::string membership_http_error(const Json& body, long status, std::string_view fallback) {
  std::string msg = json_string_member(body, "error").value_or(std::string(fallback));
  std::string text = net::http_status_text(status);
  if (text == std::to_string(status)) text += " <unknown status code>";
  return fmt::format("{} (HTTP {})", msg, text);
}

Result<std::pair<MembershipSession, Json>> fetch_membership_me(const std::string& token) {
  auto client = membership_http_client();
  if (!client) return fail(client.error());
  auto r = (*client)->get(membership_api_base() + "/api/membership/auth/me",
                          {{"Accept", "application/json"}, {"Authorization", "Bearer " + token}});
  if (!r) return fail("auth/me network: " + r.error().text);
  if (r->body_error) return fail("auth/me network: " + *r->body_error);
  auto body = parse_json(r->body);
  if (!body) return fail("auth/me body: " + body.error());
  const long status = r->head.status;
  if (status == 401) return fail("unauthorized");
  const bool ok_false = body->is_object() && body->contains("ok") && (*body)["ok"].is_boolean() && !(*body)["ok"].get<bool>();
  if (status < 200 || status > 299 || ok_false) return fail(membership_http_error(*body, status, "auth/me failed"));
  return std::pair{parse_membership_me(token, *body), std::move(*body)};
}

MembershipSession parse_membership_me(const std::string& token, const Json& reply) {
  MembershipSession s;
  s.sessionToken = token;
  s.userId = "unknown";
  s.apiBaseUrl = membership_fixed_api_url();
  s.client = kMembershipClient;
  s.loggedInAt = format_rfc3339_utc_offset(utc_now());
  if (!reply.is_object()) return s;
  const Json* user = top_or_account(reply, "user");
  const Json* plan = top_or_account(reply, "plan");
  static const Json kNull;
  const Json& u = user ? *user : kNull;
  const Json& pl = plan ? *plan : kNull;
  if (auto id = json_string_member(u, "id")) s.userId = *id;
  else if (auto top = json_string_member(reply, "userId")) s.userId = *top;
  s.email = json_string_member(u, "email");
  s.name = u.is_object() && u.contains("name") ? json_string_member(u, "name") : json_string_member(u, "displayName");
  s.planId = pl.is_object() && pl.contains("id") ? json_string_member(pl, "id") : json_string_member(u, "planId");
  s.planTitle =
      pl.is_object() && pl.contains("title") ? json_string_member(pl, "title") : json_string_member(pl, "name");
  return s;
}

void membership_logout(const std::string& token) {
  auto client = membership_http_client();
  if (!client) return;
  (void)(*client)->post(membership_api_base() + "/api/membership/auth/logout", {{"Authorization", "Bearer " + token}}, "");
}

fs::path membership_session_path() { return app_home_dir() / "membership_session.json"; }

Json membership_session_json(const MembershipSession& s) {
  Json j = Json::object();
  j["sessionToken"] = s.sessionToken;
  j["userId"] = s.userId;
  j["email"] = json_or_null(s.email);
  j["name"] = json_or_null(s.name);
  j["planId"] = json_or_null(s.planId);
  j["planTitle"] = json_or_null(s.planTitle);
  j["apiBaseUrl"] = s.apiBaseUrl;
  j["client"] = s.client;
  j["loggedInAt"] = s.loggedInAt;
  return j;
}

std::optional<MembershipSession> load_membership_session() {
  auto text = read_whole_file(membership_session_path(), kSettingsFileCap);
  if (!text) return std::nullopt;
  auto doc = parse_json_strict(*text);
  if (!doc) return std::nullopt;
  static const char* const kFields[] = {"sessionToken", "userId", "email",  "name",      "planId",
                                        "planTitle",    "apiBaseUrl", "client", "loggedInAt"};
  std::optional<Json> values[9];
  if (doc->is_array()) {
    if (doc->size() != 9) return std::nullopt;
    for (size_t i = 0; i < 9; ++i) values[i] = (*doc)[i];
  } else if (doc->is_object()) {
    for (size_t i = 0; i < 9; ++i) {
      if (auto it = doc->find(kFields[i]); it != doc->end()) values[i] = *it;
    }
  } else {
    return std::nullopt;
  }
  auto required = [&](size_t i, std::string& out) {
    if (!values[i] || !values[i]->is_string()) return false;
    out = values[i]->get<std::string>();
    return true;
  };
  auto optional = [&](size_t i, std::optional<std::string>& out) {
    if (!values[i] || values[i]->is_null()) return true;
    if (!values[i]->is_string()) return false;
    out = values[i]->get<std::string>();
    return true;
  };
  MembershipSession s;
  if (!required(0, s.sessionToken) || !required(1, s.userId) || !optional(2, s.email) || !optional(3, s.name) ||
      !optional(4, s.planId) || !optional(5, s.planTitle) || !required(6, s.apiBaseUrl) || !required(7, s.client) ||
      !required(8, s.loggedInAt)) {
    return std::nullopt;
  }
  hold_secret_values("membership-session", {s.sessionToken});
  return s;
}

Status write_private_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  StoreWriteOptions o;
  o.mode = 0600;
  if (auto st = locked_atomic_write(path, bytes, o); !st) return fail(fmt::format("write {}: {}", path.string(), st.error()));
  return {};
}

Status save_membership_session(const MembershipSession& s) {
  hold_secret_values("membership-session", {s.sessionToken});
  (void)ensure_app_home();
  if (auto st = write_private_file(membership_session_path(), membership_session_json(s).dump(2)); !st) return st;
  return sync_membership_cli_config(s);
}

Status sync_membership_cli_config(const MembershipSession& s) {
  const std::string doc = agent_login_document(s).dump(2);
  if (auto st = write_private_file(agent_home_auth_json_path(), doc); !st) return st;
  if (auto st = write_private_file(cli_home_dir() / "auth.json", doc); !st) return st;
  update_membership_config(s);
  log::info(kMembershipLog, "membership: wrote auth.json (agent-home + ~/.morvet) user_id={}", s.userId);
  return {};
}

void clear_membership_state(const std::optional<std::string>& only_token) {
  remove_regular(membership_session_path());
  for (const fs::path& login : {agent_home_auth_json_path(), cli_home_dir() / "auth.json"}) {
    if (!only_token || read_auth_json_token(login) == *only_token) remove_regular(login);
  }
  for (const fs::path& p : {cli_home_dir() / ".morvet.json", user_home_dir() / ".morvet.json"}) {
    if (!is_regular_file_path(p)) continue;
    auto text = read_whole_file(p, kSettingsFileCap);
    if (!text) continue;
    SortedJson doc = parse_json_or_discarded<SortedJson>(*text);
    if (doc.is_discarded()) continue;
    if (doc.is_object()) {
      doc.erase("morvetMembership");
      if (auto it = doc.find("morvetProviderProfiles"); it != doc.end() && it->is_array()) {
        SortedJson kept = SortedJson::array();
        for (auto& v : *it) {
          if (!is_cloud_profile(v)) kept.push_back(std::move(v));
        }
        *it = std::move(kept);
      }
      if (auto it = doc.find("morvetActiveProviderProfileId");
          it != doc.end() && it->is_string() && it->get<std::string>() == kMembershipProfileId) {
        doc.erase(it);
      }
    }
    (void)write_private_file(p, doc.dump(2));
  }
}

}  // namespace morvet
