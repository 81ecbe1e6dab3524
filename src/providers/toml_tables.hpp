// The provider tables of config.toml as text: the line dialect, the values read from a table, and the
// tables, keys and defaults written back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_config/toml_lines.hpp"
#include "core/result.hpp"

namespace morvet {

// The value written to, and the lower bound of, [models] max_retries.
inline constexpr uint32_t MODELS_MAX_RETRIES = 12;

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

// ---- the line dialect -------------------------------------------------------------------------

std::string unquote_toml_value(std::string_view text);
std::vector<ProviderTable> parse_provider_tables(std::string_view text);
std::optional<std::string> read_models_default(std::string_view text);
// The same from a document already built of the text, for a reader that asks both.
std::vector<ProviderTable> parse_provider_tables(const TomlDocument& doc);
std::optional<std::string> read_models_default(const TomlDocument& doc);
// A TOML basic string that is also a JSON string literal (control characters and DEL escaped,
// invalid UTF-8 replaced), so any name, URL or key stays one valid value on one line.
std::string toml_string_literal(std::string_view value);

std::string normalize_provider_base_url(std::string_view url, std::string_view backend, bool full_path);
bool provider_table_has_base_url(const ProviderTable& t);
std::string provider_table_base_url(const ProviderTable& t);
bool parse_full_path_flag(const std::string* value);
std::string normalize_api_backend(std::optional<std::string_view> backend);
// ---- writing ---------------------------------------------------------------------------------

Result<std::string> slugify_provider_id(std::string_view text);
// Lower-cased, every character but ASCII letters, digits, "_" and "." turned into "-".
std::string provider_id_characters(std::string_view text);
std::string remove_provider_table(std::string_view text, std::string_view id);
std::string render_provider_table(std::string_view text, std::string_view id,
                                  const std::vector<std::pair<std::string, std::string>>& pairs);
std::optional<std::string> render_provider_line(std::string_view key, std::string_view value);
std::string set_default_model_in_config(std::string_view text, std::string_view id);

std::string ensure_models_max_retries_text(std::string_view text);

}  // namespace morvet
