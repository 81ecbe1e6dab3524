// Mirrors the workflows switch into the agent home's config.toml.
#include "agent_config/workflows.hpp"

#include <fmt/format.h>

#include <string>

namespace morvet {

SyncedKeys agent_workflows_keys(bool enabled) {
  const std::string value = enabled ? "true" : "false";
  return {{{"", "workflows_enabled", value}},
          "morvet_gui_lib::agent_workflows",
          fmt::format("agent_workflows: synced workflows_enabled={}", value)};
}

Status sync_agent_workflows(std::string_view session_data_mode, bool enabled) {
  return sync_agent_config_switches(session_data_mode, {agent_workflows_keys(enabled)}, "write config: ");
}

}  // namespace morvet
