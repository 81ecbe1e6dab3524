// The plug-ins that the agent CLI's marketplaces offer, read from its available-plug-ins report.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_env/cli_run.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

struct AvailablePlugin {
  std::string name;
  std::string status = "available";
  std::optional<std::string> marketplace, description, version;
  std::optional<uint32_t> skill_count;
  bool has_hooks = false, has_agents = false, has_mcp = false;
};
// Keys in ascending order, absent ones left out.
SortedJson available_plugin_json(const AvailablePlugin& p);

inline constexpr uint64_t kAvailablePluginsTimeoutSecs = 30;

// One element of the report; nothing for an element without a usable name or (when `filter_status`) one
// whose status is not "available".
std::optional<AvailablePlugin> available_plugin_from_element(const Json& element, bool filter_status);
// The plug-ins of a finished report run (empty output: none).
Result<std::vector<AvailablePlugin>> available_plugins_from_run(const CliRunOutput& run);
// Runs the report through the agent CLI.
Result<std::vector<AvailablePlugin>> list_available_plugins();

}  // namespace morvet
