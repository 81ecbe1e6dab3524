// What the provider modules read and write of the workbench's settings and secrets, in one place.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace morvet::env {

struct ProviderSecrets {
  std::optional<std::string> official_api_key;
  std::optional<std::string> relay_base_url;
  std::optional<std::string> relay_api_key;
  std::optional<std::string> default_model;
  bool keychain_has_official = false;
  bool keychain_has_relay = false;
};

// The secrets with the keychain-held keys completed; never fails.
ProviderSecrets load_provider_secrets();
Status save_provider_secrets(const ProviderSecrets& s);
// The plain secrets file: a non-empty official key, or the flag that the keychain holds it.
bool has_official_api_key_flag();

std::string session_data_mode();
std::optional<std::string> settings_model_id();
Status save_settings_model_id(const std::string& model_id);
std::optional<std::string> manual_cli_path();

Result<std::filesystem::path> resolve_agent_home_config_for_write(std::string_view session_data_mode);
std::string upsert_toml_section_key(std::string_view text, std::string_view section, std::string_view key,
                                    std::string_view value, bool quoted);
bool cli_auth_file_exists();
// The workbench's proxy decision applied to a curl easy handle (CURL*).
void apply_proxy_to_curl(void* curl_handle);

}  // namespace morvet::env
