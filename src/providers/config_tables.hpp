// Model providers kept as tables of the agent home's config.toml: the line dialect, the records
// readers get, the writers, the route preparation of the agent home and the listing's maintenance pass.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

namespace fs = std::filesystem;

// The product's default (official) model id.
inline constexpr const char* DEFAULT_MODEL_ID = "morvet-2.1";
// The value written to, and the lower bound of, [models] max_retries.
inline constexpr uint32_t MODELS_MAX_RETRIES = 12;

struct ProviderModelEntry {
  std::string id;
  std::string name;
  bool operator==(const ProviderModelEntry&) const = default;
};

struct ProviderEffortEntry {
  std::string id;
  std::string name;
  bool is_default = false;
  bool operator==(const ProviderEffortEntry&) const = default;
};

// Entries decode from an object with the field names or from an array of the field values.
void to_json(Json& j, const ProviderModelEntry& e);
void from_json(const Json& j, ProviderModelEntry& e);
void to_json(Json& j, const ProviderEffortEntry& e);
void from_json(const Json& j, ProviderEffortEntry& e);
// The same decoding without exceptions (argument decoding of the commands).
Result<std::vector<ProviderModelEntry>> decode_provider_models(const Json& j);
Result<std::vector<ProviderEffortEntry>> decode_provider_efforts(const Json& j);

// One [model.<id>] table found in a text: its keys (unquoted values) and its span of lines.
struct ProviderTable {
  std::string id;
  std::map<std::string, std::string> keys;
  size_t start_line = 0;
  size_t end_line = 0;

  const std::string* get(const std::string& key) const {
    auto it = keys.find(key);
    return it == keys.end() ? nullptr : &it->second;
  }
};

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

// ---- the line dialect -------------------------------------------------------------------------

std::string unquote_toml_value(std::string_view text);
std::vector<ProviderTable> parse_provider_tables(std::string_view text);
std::optional<std::string> read_models_default(std::string_view text);
// A TOML basic string that is also a JSON string literal (control characters and DEL escaped,
// invalid UTF-8 replaced), so any name, URL or key stays one valid value on one line.
std::string toml_string_literal(std::string_view value);

std::string normalize_provider_base_url(std::string_view url, std::string_view backend, bool full_path);
bool provider_table_has_base_url(const ProviderTable& t);
std::string provider_table_base_url(const ProviderTable& t);
bool parse_full_path_flag(const std::string* value);
std::string normalize_api_backend(std::optional<std::string_view> backend);
std::vector<ProviderModelEntry> parse_provider_models(const std::string* text, std::string_view model);
std::vector<ProviderEffortEntry> parse_provider_efforts(const std::string* text);
std::vector<ProviderModelEntry> normalize_provider_models(const std::vector<ProviderModelEntry>& in);
std::vector<ProviderEffortEntry> normalize_provider_efforts(const std::vector<ProviderEffortEntry>& in);

// ---- files ----------------------------------------------------------------------------------

Result<fs::path> ensure_agent_home_dir();
// Whole-file replacement, serialised with the other writers of config.toml; mode 0600 (it holds keys).
Status write_config_file(const fs::path& path, std::string_view text);
// The file as text; missing or unreadable gives the empty text.
std::string read_config_text(const fs::path& path);
// Read-modify-write of config.toml in the one serialised edit cycle of the agent configuration, so
// two writers never lose each other's change. The edit returns the new text, or nullopt to leave the
// file alone; its error is returned and the file keeps its text. The edit may run twice.
Status edit_config_file(const fs::path& path,
                        const std::function<Result<std::optional<std::string>>(const std::string&)>& edit);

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

Result<std::string> slugify_provider_id(std::string_view text);
// Lower-cased, every character but ASCII letters, digits, "_" and "." turned into "-".
std::string provider_id_characters(std::string_view text);
std::string remove_provider_table(std::string_view text, std::string_view id);
std::string render_provider_table(std::string_view text, std::string_view id,
                                  const std::vector<std::pair<std::string, std::string>>& pairs);
std::optional<std::string> render_provider_line(std::string_view key, std::string_view value);
std::string set_default_model_in_config(std::string_view text, std::string_view id);

Result<ProvidersConfig> upsert_provider(const ProviderUpsertRequest& req);
Result<ProvidersConfig> activate_provider(std::string_view source, std::optional<std::string_view> provider_id);
Result<ProvidersConfig> set_default_model_and_reload(std::string_view model_id);

// ---- route preparation, maintenance -------------------------------------------------------

void sync_agent_home_for_route();
std::string ensure_models_max_retries_text(std::string_view text);
void import_relay_secrets();
void ensure_models_max_retries();
void repair_provider_base_urls();
Result<ProvidersConfig> prepare_provider_setup();

}  // namespace morvet
