// Mirrors the subagents switch into the [subagents] table of the agent home's config.toml.
#include "agent_config/subagents.hpp"

#include <fmt/format.h>

#include <string>

namespace morvet {

SyncedKeys agent_subagents_keys(bool enabled) {
  const std::string value = enabled ? "true" : "false";
  return {{{"subagents", "enabled", value}},
          "morvet_gui_lib::agent_subagents",
          fmt::format("agent_subagents: synced [subagents] enabled={}", value)};
}

Status sync_agent_subagents(std::string_view session_data_mode, bool enabled) {
  return sync_agent_config_switches(session_data_mode, {agent_subagents_keys(enabled)}, "");
}

}  // namespace morvet
