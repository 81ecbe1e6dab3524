// Model providers kept as tables of the agent home's config.toml: the records readers get and the writers
// of the provider commands, on the table text and the file access they include.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "providers/config_file.hpp"
#include "providers/model_entries.hpp"
#include "providers/toml_tables.hpp"

namespace morvet {

namespace fs = std::filesystem;

// The product's default (official) model id.
inline constexpr const char* DEFAULT_MODEL_ID = "morvet-2.1";

struct ProviderRecord {
  std::string id;
  std::string model;
  std::string base_url;
  std::string name;
  bool has_api_key = false;
  std::string api_backend;
  bool is_default = false;
  std::vector<ProviderModelEntry> models;
  std::vector<ProviderEffortEntry> efforts;
  std::optional<uint64_t> context_window;
  bool base_url_full_path = false;
};

struct ProvidersConfig {
  std::vector<ProviderRecord> providers;
  std::optional<std::string> default_model;
  std::string active_source;
  std::optional<std::string> active_provider_id;
  std::string config_path;
  std::string agent_home;
};

// The reply form of every provider command (camelCase keys, nulls written, no API key).
Json provider_record_json(const ProviderRecord& r);
Json providers_config_json(const ProvidersConfig& c);

Result<ProvidersConfig> load_providers_config();
std::optional<std::string> custom_provider_model();
bool is_custom_provider_model(std::string_view model_id);

// ---- writers --------------------------------------------------------------------------------

struct ProviderUpsertRequest {
  std::string id;
  std::string model;
  std::string base_url;
  std::optional<std::string> name;
  std::optional<std::string> api_key;
  std::optional<std::string> api_backend;
  std::optional<std::vector<ProviderModelEntry>> models;
  std::optional<std::vector<ProviderEffortEntry>> efforts;
  std::optional<uint64_t> context_window;
  bool set_as_default = false;
  bool create_only = false;
  std::optional<bool> base_url_full_path;
};

Result<ProvidersConfig> upsert_provider(const ProviderUpsertRequest& req);
Result<ProvidersConfig> activate_provider(std::string_view source, std::optional<std::string_view> provider_id);
Result<ProvidersConfig> set_default_model_and_reload(std::string_view model_id);

}  // namespace morvet
