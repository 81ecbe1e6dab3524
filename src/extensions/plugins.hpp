// The agent CLI's plug-ins: the installed list (the CLI's list and inspection reports and the disabled
// names of ~/.zivo/config.toml), and the failure text of a plug-in CLI run.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_env/cli_run.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

struct PluginProvides {
  uint32_t skills = 0;
  uint32_t agents = 0;
  bool hooks = false;
  uint32_t mcp_servers = 0;
};

struct PluginListEntry {
  std::string name;
  std::optional<std::string> version, source, marketplace, path;
  std::string status = "installed";
  bool enabled = true;
  std::optional<std::string> repo_key, scope;
  std::optional<PluginProvides> provides;
};
// Members in ascending key order, optional ones left out when absent.
SortedJson plugin_entry_json(const PluginListEntry& e);

struct InspectPluginInfo {
  std::optional<std::string> scope;
  std::optional<PluginProvides> provides;
};

inline constexpr uint64_t kPluginListTimeoutSecs = 30;
inline constexpr uint64_t kPluginInspectTimeoutSecs = 12;

// Every quoted run of the text (a backslash takes the next character literally), trimmed, non-empty.
std::vector<std::string> extract_quoted_strings(std::string_view text);
// The `disabled` names of the [plugins] section of a config text.
std::set<std::string> disabled_plugin_names(std::string_view config_text);
bool is_plugin_disabled(const std::string& name, const std::optional<std::string>& repo_key,
                        const std::set<std::string>& disabled);
std::map<std::string, InspectPluginInfo> index_inspect_plugins(const Json& report);
// The entries of a parsed plug-in list report, sorted; an error text for a report of the wrong shape.
Result<std::vector<PluginListEntry>> plugin_entries_from_report(const Json& report, const std::set<std::string>& disabled,
                                                               const std::map<std::string, InspectPluginInfo>& index);
// Runs both CLI reports at once and builds the list (the plugins_list command's job).
Result<std::vector<PluginListEntry>> list_installed_plugins();

// The first 400 characters of stderr, else of stdout, else of the fallback.
std::string plugin_failure_text(const CliRunOutput& run, std::string_view fallback);

}  // namespace morvet
