// The provider modules' view of the settings and secrets stores.
#include "provider_env.hpp"

#include <system_error>

#include "json.hpp"
#include "paths.hpp"
#include "store_lock.hpp"
#include "text_util.hpp"

namespace morvet::env {

namespace {

Json read_json_file(const std::filesystem::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return Json::object();
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  try {
    Json j = Json::parse(text);
    return j.is_object() ? j : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

std::optional<std::string> opt_text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool flag(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::filesystem::path secrets_path() { return app_home_dir() / "secrets.json"; }
std::filesystem::path settings_path() { return app_home_dir() / "settings.json"; }

}  // namespace

ProviderSecrets load_provider_secrets() {
  Json j = read_json_file(secrets_path());
  ProviderSecrets s;
  s.official_api_key = opt_text(j, "officialApiKey");
  s.relay_base_url = opt_text(j, "relayBaseUrl");
  s.relay_api_key = opt_text(j, "relayApiKey");
  s.default_model = opt_text(j, "defaultModel");
  s.keychain_has_official = flag(j, "keychainHasOfficial");
  s.keychain_has_relay = flag(j, "keychainHasRelay");
  return s;
}

Status save_provider_secrets(const ProviderSecrets& s) {
  (void)ensure_app_home();
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["officialApiKey"] = opt(s.official_api_key);
  j["relayBaseUrl"] = opt(s.relay_base_url);
  j["relayApiKey"] = opt(s.relay_api_key);
  j["defaultModel"] = opt(s.default_model);
  j["keychainHasOfficial"] = s.keychain_has_official;
  j["keychainHasRelay"] = s.keychain_has_relay;
  StoreWriteOptions o;
  o.mode = 0600;
  return locked_atomic_write(secrets_path(), j.dump(2), o);
}

bool has_official_api_key_flag() {
  Json j = read_json_file(secrets_path());
  auto key = opt_text(j, "officialApiKey");
  return (key && !key->empty()) || flag(j, "keychainHasOfficial");
}

std::string session_data_mode() {
  return opt_text(read_json_file(settings_path()), "sessionDataMode").value_or("independent");
}

std::optional<std::string> settings_model_id() { return opt_text(read_json_file(settings_path()), "modelId"); }

Status save_settings_model_id(const std::string& model_id) {
  (void)ensure_app_home();
  return update_store_file(settings_path(), [&](const std::optional<std::string>& cur)
                                                -> Result<std::optional<std::string>> {
    Json j = Json::object();
    if (cur) {
      try {
        j = Json::parse(*cur);
      } catch (const std::exception&) {
        j = Json::object();
      }
      if (!j.is_object()) j = Json::object();
    }
    j["modelId"] = model_id;
    return std::optional<std::string>(j.dump(2));
  });
}

std::optional<std::string> manual_cli_path() { return opt_text(read_json_file(settings_path()), "manualCliPath"); }

Result<std::filesystem::path> resolve_agent_home_config_for_write(std::string_view mode) {
  if (ascii_lower(trim_unicode(mode)) == "shared")
    return fail("shared session mode: agent-home config.toml writes refused (never rewrite ~/.morvet)");
  auto home = ensure_app_home();
  if (!home) return fail(home.error());
  return app_home_dir() / "agent-home" / "config.toml";
}

std::string upsert_toml_section_key(std::string_view text, std::string_view section, std::string_view key,
                                    std::string_view value, bool quoted) {
  std::string v(value);
  if (quoted) {
    std::string q = "\"";
    for (char c : value) {
      if (c == '\\' || c == '"') q.push_back('\\');
      q.push_back(c);
    }
    v = q + "\"";
  }
  std::string line = std::string(key) + " = " + v;
  std::string header = "[" + std::string(section) + "]";
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view l = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.emplace_back(l);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  auto join = [&] {
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    if (trim_unicode(lines[i]) != header) continue;
    size_t j = i + 1;
    for (; j < lines.size(); ++j) {
      std::string_view t = trim_unicode(lines[j]);
      if (starts_with(t, "[")) break;
      auto eq = t.find('=');
      if (eq != std::string_view::npos && trim_unicode(t.substr(0, eq)) == key) {
        lines[j] = line;
        return join();
      }
    }
    size_t at = j;
    while (at > i + 1 && trim_unicode(lines[at - 1]).empty()) --at;
    lines.insert(lines.begin() + static_cast<long>(at), line);
    return join();
  }
  std::string out(text);
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out += "\n" + header + "\n" + line + "\n";
  return out;
}

bool cli_auth_file_exists() {
  std::error_code ec;
  for (const char* dir : {".morvet", ".zivo"}) {
    if (std::filesystem::is_regular_file(user_home_dir() / dir / "auth.json", ec)) return true;
  }
  return false;
}

void apply_proxy_to_curl(void* curl_handle) { (void)curl_handle; }

}  // namespace morvet::env
