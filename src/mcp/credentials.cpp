// The MCP credential store: reading an entry in either layout, saving it into both agent folders.
#include "mcp/credentials.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "agent_config/agent_home_config.hpp"
#include "core/secret_mask.hpp"
#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "mcp/server_list.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kDefaultExpiresIn = 3600;
constexpr uint64_t kMillisecondsFrom = 1000000000001ull;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

template <class J>
std::optional<std::string> usable_text(const J& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  const std::string_view t = trim_unicode(it->template get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

template <class J>
std::optional<std::string> plain_string(const J& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->template get<std::string>();
}

template <class J>
std::optional<uint64_t> time_number(const J& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->template get<uint64_t>();
  if (it->is_number_integer()) {
    const int64_t v = it->template get<int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  if (it->is_number_float()) {
    const double d = it->template get<double>();
    if (!std::isfinite(d) || d < 0) return std::nullopt;
    if (d >= 18446744073709551615.0) return kU64Max;
    return static_cast<uint64_t>(std::floor(d));
  }
  return std::nullopt;
}

// The read-edit-write of one credentials file; `change` edits the parsed document and says whether
// anything changed. A file that is not JSON fails the cycle and stays as it is.
Status edit_credentials_file(const fs::path& path, const std::function<bool(SortedJson&)>& change) {
  std::string refusal;
  auto st = edit_agent_config_file_if(path, [&](const std::string& text) -> std::optional<std::string> {
    SortedJson doc = SortedJson::object();
    if (!trim_unicode(text).empty()) {
      doc = parse_json_or_discarded<SortedJson>(text);
      if (doc.is_discarded()) {
        refusal = fmt::format("{} is not valid JSON; left untouched", path.string());
        return std::nullopt;
      }
    }
    if (!change(doc)) return std::nullopt;
    return doc.dump(2);
  });
  if (!st) return st;
  if (!refusal.empty()) return fail(refusal);
  return {};
}

}  // namespace

fs::path mcp_credentials_path(const fs::path& dir) { return dir / "mcp_credentials.json"; }

std::pair<fs::path, fs::path> agent_config_dirs() {
  const AppSettings s = load_settings();
  return {agent_config_toml_path(s.sessionDataMode).parent_path(), user_home_dir() / ".zivo"};
}

Result<TokenResponse> parse_token_response(std::string_view body) {
  auto doc = parse_json_strict(body);
  if (!doc) return fail(doc.error());
  TokenResponse t;
  auto opt_text = [](const Json& v, const char* what) -> Result<std::optional<std::string>> {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return fail(fmt::format("invalid type for {}: expected a string", what));
    return std::optional<std::string>(v.get<std::string>());
  };
  auto read = [&](const char* key, const Json& v) -> Status {
    const std::string k(key);
    if (k == "access_token") {
      if (!v.is_string()) return fail("invalid type for access_token: expected a string");
      t.access_token = v.get<std::string>();
    } else if (k == "expires_in") {
      if (v.is_null()) return {};
      if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
        return fail("invalid value for expires_in: expected a non-negative integer");
      }
      t.expires_in = v.get<uint64_t>();
    } else {
      auto s = opt_text(v, key);
      if (!s) return fail(s.error());
      (k == "token_type" ? t.token_type : k == "refresh_token" ? t.refresh_token : t.scope) = *s;
    }
    return {};
  };
  static constexpr const char* kFields[] = {"access_token", "token_type", "expires_in", "refresh_token", "scope"};
  if (doc->is_array()) {
    if (doc->empty()) return fail("missing field access_token");
    if (doc->size() > 5) return fail("invalid length: expected at most 5 elements");
    for (size_t i = 0; i < doc->size(); ++i) {
      if (auto st = read(kFields[i], (*doc)[i]); !st) return fail(st.error());
    }
    return t;
  }
  if (!doc->is_object()) return fail("invalid type: expected a token response object");
  bool has_token = false;
  for (const char* key : kFields) {
    auto it = doc->find(key);
    if (it == doc->end()) continue;
    has_token = has_token || std::string_view(key) == "access_token";
    if (auto st = read(key, *it); !st) return fail(st.error());
  }
  if (!has_token) return fail("missing field access_token");
  return t;
}

std::optional<McpCredential> mcp_credential_from_json(const Json& document, std::string_view name_in) {
  const std::string name(trim_unicode(name_in));
  if (name.empty() || !document.is_object() || document.empty()) return std::nullopt;
  const Json* entry = nullptr;
  auto servers = document.find("servers");
  if (servers != document.end() && servers->is_object() && servers->contains(name)) entry = &(*servers)[name];
  else if (document.contains(name)) entry = &document[name];
  if (!entry || !entry->is_object()) return std::nullopt;
  const Json& e = *entry;
  const Json& t = e.contains("token_response") ? e["token_response"] : e;
  if (!t.is_object()) return std::nullopt;
  McpCredential c;
  auto token = usable_text(t, "access_token");
  if (!token) return std::nullopt;
  c.access_token = *token;
  c.refresh_token = usable_text(t, "refresh_token");
  if (!c.refresh_token) c.refresh_token = usable_text(e, "refresh_token");
  c.token_type = plain_string(t, "token_type");
  c.scope = plain_string(t, "scope");
  if (auto at = time_number(e, "expires_at")) {
    c.expires_at = *at >= kMillisecondsFrom ? *at / 1000 : *at;
  } else if (auto in = time_number(t, "expires_in")) {
    auto obtained = time_number(e, "obtained_at");
    c.expires_at = obtained ? saturating_add(*obtained, *in) : 0;
  }
  c.client_id = usable_text(e, "client_id");
  c.client_secret = usable_text(e, "client_secret");
  c.token_endpoint = usable_text(e, "token_endpoint");
  c.resource = e.contains("resource") ? usable_text(e, "resource") : usable_text(e, "url");
  std::vector<std::string> held{c.access_token};
  for (const auto* t : {&c.refresh_token, &c.client_secret}) {
    if (*t) held.push_back(**t);
  }
  hold_secret_values("mcp-oauth:" + name, held);
  return c;
}

std::optional<McpCredential> load_mcp_credentials(std::string_view name_in) {
  const std::string name(trim_unicode(name_in));
  if (name.empty()) return std::nullopt;
  const auto [agent, user] = agent_config_dirs();
  for (const fs::path& dir : {agent, user}) {
    auto text = read_whole_file(mcp_credentials_path(dir), kSettingsFileCap);
    if (!text) continue;
    auto doc = parse_json(*text);
    if (!doc) continue;
    if (auto c = mcp_credential_from_json(*doc, name)) return c;
  }
  return std::nullopt;
}

Status save_mcp_credential(std::string_view name, const TokenResponse& token, std::string_view client_id,
                           const std::optional<std::string>& client_secret, std::string_view token_endpoint,
                           std::string_view resource) {
  std::vector<std::string> held{token.access_token};
  if (token.refresh_token) held.push_back(*token.refresh_token);
  if (client_secret) held.push_back(*client_secret);
  hold_secret_values("mcp-oauth:" + std::string(trim_unicode(name)), held);
  const uint64_t now = mcp_unix_now_secs();
  const uint64_t expires_in = token.expires_in.value_or(kDefaultExpiresIn);
  const auto previous = load_mcp_credentials(name);
  SortedJson entry = SortedJson::object();
  entry["access_token"] = std::string(trim_unicode(token.access_token));
  entry["token_type"] = token.token_type.value_or("Bearer");
  entry["expires_at"] = saturating_add(now, expires_in);
  entry["expires_in"] = expires_in;
  entry["resource"] = std::string(resource);
  entry["url"] = std::string(resource);
  entry["token_endpoint"] = std::string(token_endpoint);
  entry["client_id"] = std::string(client_id);
  entry["obtained_at"] = now;
  entry["server_name"] = std::string(name);
  if (token.refresh_token && !trim_unicode(*token.refresh_token).empty()) {
    entry["refresh_token"] = *token.refresh_token;
  } else if (previous && previous->refresh_token) {
    entry["refresh_token"] = *previous->refresh_token;
  }
  if (client_secret && !client_secret->empty()) entry["client_secret"] = *client_secret;
  else if (previous && previous->client_secret) entry["client_secret"] = *previous->client_secret;
  if (token.scope && !token.scope->empty()) entry["scope"] = *token.scope;
  else if (previous && previous->scope) entry["scope"] = *previous->scope;

  const std::string key(name);
  const auto [agent, user] = agent_config_dirs();
  for (const fs::path& dir : {agent, user}) {
    auto st = edit_credentials_file(mcp_credentials_path(dir), [&](SortedJson& doc) {
      if (!doc.is_object()) {
        doc = SortedJson::object();
        doc[key] = entry;
      } else if (doc.contains("servers")) {
        if (!doc["servers"].is_object()) doc["servers"] = SortedJson::object();
        doc["servers"][key] = entry;
      } else {
        doc[key] = entry;
      }
      return true;
    });
    if (!st) return st;
  }
  return {};
}

Status remove_mcp_credentials(std::string_view name_in) {
  const std::string name(trim_unicode(name_in));
  if (name.empty()) return {};
  const auto [agent, user] = agent_config_dirs();
  for (const fs::path& dir : {agent, user}) {
    const fs::path path = mcp_credentials_path(dir);
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    auto st = edit_credentials_file(path, [&](SortedJson& doc) {
      if (!doc.is_object()) return false;
      bool changed = false;
      auto servers = doc.find("servers");
      if (servers != doc.end() && servers->is_object()) changed = servers->erase(name) > 0;
      if (name != "servers") changed = doc.erase(name) > 0 || changed;
      return changed;
    });
    if (!st) return st;
  }
  return {};
}

}  // namespace morvet
