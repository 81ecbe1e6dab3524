// Line-based look-ups in the agent home's config.toml and the test whether the main model takes images.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/config_tables.hpp"

namespace morvet {

// The agent home's config.toml as text; empty when missing, unreadable or not UTF-8.
std::string read_agent_home_config();
// The value of the first `key = …` line inside `[section]` (keys above every header: section ""); an
// empty value counts as absent. No TOML parser: quoted/dotted keys and multi-line values are not seen.
std::optional<std::string> toml_get_in_section(std::string_view text, std::string_view section, std::string_view key);
// A slot value that names a model of its own: trimmed, case kept; nothing for blank, default, auto, main.
std::optional<std::string> aux_model_override(const std::optional<std::string>& value);
// The word rule: a vision word wins, then a text-only word; anything else takes images.
bool is_text_only_model(std::string_view name);
bool model_entries_mention_zivo(const std::vector<ProviderModelEntry>& entries);
// Prompts on this route must have their images described before they reach the main model.
bool main_model_is_text_only(std::string_view config_text, const ProvidersConfig& providers);

}  // namespace morvet
