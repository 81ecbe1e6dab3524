// Mirrors the memory switch into the [memory] table of the agent home's config.toml.
#include "agent_config/memory.hpp"

#include <fmt/format.h>

#include <string>

namespace morvet {

SyncedKeys agent_memory_keys(bool enabled) {
  const std::string value = enabled ? "true" : "false";
  return {{{"memory", "enabled", value}},
          "morvet_gui_lib::agent_memory",
          fmt::format("agent_memory: synced [memory] enabled={}", value)};
}

Status sync_agent_memory(std::string_view session_data_mode, bool enabled) {
  return sync_agent_config_switches(session_data_mode, {agent_memory_keys(enabled)}, "");
}

}  // namespace morvet
