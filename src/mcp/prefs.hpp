// The extension switches of extensions.json (MCP servers and skills) and the MCP switches mirrored as
// `enabled` lines into the agent's config.toml.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

struct ExtensionsPrefs {
  std::map<std::string, bool> mcp;
  std::map<std::string, bool> skills;
  bool operator==(const ExtensionsPrefs&) const = default;
};

// extensions.json in the application home.
std::filesystem::path extensions_prefs_path();
// Never fails: a missing, unreadable or invalid file gives both maps empty.
ExtensionsPrefs load_extensions_prefs();
// The name trimmed: blank is off, a name the map holds has its value, any other is on.
bool extension_enabled(const std::map<std::string, bool>& map, std::string_view name);
Status save_extensions_prefs(const ExtensionsPrefs& prefs);
// One locked load, change and save of extensions.json; gives the saved record.
Result<ExtensionsPrefs> update_extensions_prefs(const std::function<void(ExtensionsPrefs&)>& change);
// Stores the switch under the trimmed name, saves, then writes every MCP switch into config.toml.
Result<ExtensionsPrefs> set_mcp_enabled(std::string_view name, bool enabled);
// Writes `enabled = <value>` of every valid name into its table of the agent's config.toml (names
// that cannot name a table are skipped with a log line); unchanged text is not written. Clears the
// server list cache in both cases.
Status sync_mcp_enabled_to_config(std::string_view session_data_mode, const std::map<std::string, bool>& mcp);

// The `enabled` edit of one server on a config text (exposed for the edge cases).
std::string set_mcp_enabled_line(std::string_view text, std::string_view name, bool enabled);

}  // namespace morvet
